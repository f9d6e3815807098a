#include "shell/toolkit_start.h"

#include <QString>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture/diagnostics.h"

namespace downweb {
namespace {

struct HeldMessage {
  QtMsgType type;
  const char* category;  // a static string of the toolkit's
  QString text;
};

// Only touched on the main thread, while the application object is created.
std::vector<HeldMessage> heldMessages;

// A toolkit message as part of one diagnostic line: no line breaks or other
// control characters.
std::string asOnePhrase(const QString& text) {
  QString phrase = text;
  for (QChar& c : phrase) {
    if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
        c.category() == QChar::Separator_Paragraph)
      c = QLatin1Char(' ');
  }
  return phrase.simplified().toStdString();
}

// The platform plugin's own words say why it could not start ("could not
// connect to display", "Could not find the Qt platform plugin ..."); the
// toolkit's closing message only says that it failed.
QString reasonForFailure(const QString& fatalText) {
  for (const HeldMessage& message : heldMessages) {
    if (message.category != nullptr && std::string_view(message.category).starts_with("qt.qpa"))
      return message.text;
  }
  return fatalText;
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    heldMessages.push_back({type, context.category, text});
    return;
  }
  // The toolkit gives up (no display, no platform plugin) and would abort.
  reportFailure("cannot open the window: " + asOnePhrase(reasonForFailure(text)));
  // No window waits on it: the line gets a second to reach standard error.
  waitUntilFailuresWritten(std::chrono::seconds(1));
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

std::unique_ptr<QApplication> startToolkit(int& argc, char** argv) {
  // Qt's own event loop rather than GLib's: with GLib's, Qt 6.4 looks at the
  // X events it has read only when a wake-up flag says so, and a post from
  // another thread (a log write, the press's end) that races the X reader's
  // wake-up clears it; a close request then waited for the next X event.
  // Qt's own loop counts every wake-up, and sleeps as soundly when idle.
  qputenv("QT_NO_GLIB", "1");
  QGuiApplication::setDesktopFileName(QString::fromUtf8(desktopFileName));
  const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const HeldMessage& message : heldMessages) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category);
    qt_message_output(message.type, context, message.text);
  }
  heldMessages.clear();
  return app;
}

}  // namespace downweb
