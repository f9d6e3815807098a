#include "shell/download_button.h"

#include "capture/diagnostics.h"
#include "capture/failure.h"

namespace downweb {

void connectDownloadButton(const MainWindowWidgets& widgets, PressContext& context) {
  if (widgets.b_login == nullptr) return;  // the offline form has no button
  QLineEdit* e_user = widgets.e_user;
  QObject::connect(widgets.b_login, &QPushButton::clicked, widgets.b_login, [e_user, &context] {
    try {
      const std::string name = e_user->text().toStdString();
      getLink(name, context);
    } catch (const Cancelled&) {
      // The window was closed while the page was fetched.
    } catch (const std::exception& failure) {
      // An earlier press's text ("下载完成", or the refusal) would read as
      // this press's outcome; the reason goes to standard error only.
      context.log.showMsg("");
      reportFailure(failure.what());
    }
  });
}

}  // namespace downweb
