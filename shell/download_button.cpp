#include "shell/download_button.h"

#include "capture/diagnostics.h"
#include "shell/log_area.h"

namespace downweb {

void connectDownloadButton(const MainWindowWidgets& widgets, PressContext& context) {
  if (widgets.b_login == nullptr) return;  // the offline form has no button
  QLineEdit* e_user = widgets.e_user;
  QPlainTextEdit* t = widgets.t;
  QObject::connect(widgets.b_login, &QPushButton::clicked, widgets.b_login, [e_user, t, &context] {
    try {
      const std::string name = e_user->text().toStdString();
      // The stopped worker's last writes land before this press writes, so
      // none of them can come after the press's own message.
      context.workers.stop();
      carryOutPendingWrites(*t);
      getLink(name, context);
    } catch (const std::exception& failure) {
      // An earlier press's text ("下载完成", or the refusal) would read as
      // this press's outcome; the reason goes to standard error only.
      showMsg(*t, "");
      reportFailure(failure.what());
    }
  });
}

}  // namespace downweb
