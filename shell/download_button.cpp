#include "shell/download_button.h"

#include "capture/diagnostics.h"
#include "capture/failure.h"
#include "shell/log_area.h"

namespace downweb {

void connectDownloadButton(const MainWindowWidgets& widgets, PressContext& context) {
  if (widgets.b_login == nullptr) return;  // the offline form has no button
  QLineEdit* e_user = widgets.e_user;
  QPlainTextEdit* t = widgets.t;
  QObject::connect(widgets.b_login, &QPushButton::clicked, widgets.b_login, [e_user, t, &context] {
    try {
      const std::string name = e_user->text().toStdString();
      getLink(name, context);
    } catch (const Cancelled&) {
      // The window was closed while the page was fetched.
    } catch (const std::exception& failure) {
      reportFailure(failure.what());
    }
  });
}

}  // namespace downweb
