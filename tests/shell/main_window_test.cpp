// The window as the user meets it, drawn off-screen.

#include <QAccessible>
#include <QGridLayout>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "capture/download_worker.h"
#include "capture/press.h"
#include "shell/application.h"
#include "shell/log_area.h"
#include "shell/main_window.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_system.h"
#include "tests/support/window_under_test.h"

namespace downweb {

namespace fs = std::filesystem;

namespace {

// A widget's place in the grid as QGridLayout reports it. The spans count rows and columns
// covered, so {3, 0, 3, 2} covers rows 3 to 5 and columns 0 and 1.
struct Cell {
  int row, column, rowSpan, columnSpan;
  Qt::Alignment alignment;
};

// Asks the window's own layout for the widget's index, then reads position and alignment by that
// index. The widget must be a direct item of that grid: for one that isn't, indexOf gives -1,
// itemAt(-1) gives null, and the call on it would crash.
Cell cellOf(QWidget* windows, QWidget* widget) {
  auto* grid = qobject_cast<QGridLayout*>(windows->layout());
  const int index = grid->indexOf(widget);
  Cell cell{};
  grid->getItemPosition(index, &cell.row, &cell.column, &cell.rowSpan, &cell.columnSpan);
  cell.alignment = grid->itemAt(index)->alignment();
  return cell;
}

// Compares field by field, so a failure names the field that differs. The macros return from this
// helper alone: a failed check marks the test as failed, but the calling test goes on with its
// next line.
void expectCell(QWidget* windows, QWidget* widget, Cell expected) {
  QVERIFY(widget != nullptr);
  const Cell cell = cellOf(windows, widget);
  QCOMPARE(cell.row, expected.row);
  QCOMPARE(cell.column, expected.column);
  QCOMPARE(cell.rowSpan, expected.rowSpan);
  QCOMPARE(cell.columnSpan, expected.columnSpan);
  QCOMPARE(cell.alignment, expected.alignment);
}

// Parsed once from the window's own constant, so that the palette checks compare colours rather
// than strings.
const QColor background(backgroundColour);

using Window = test::WindowUnderTest;

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& colour) {
  // Undoes the sRGB transfer curve for one channel in the range 0 to 1: linear near black, a power
  // curve above. A channel of 0.5 becomes (0.555 / 1.055)^2.4, about 0.21, so mid-grey gives off
  // far less than half the light of white.
  const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  const QColor rgb = colour.toRgb();
  // The weights add up to 1, so black gives 0 and white gives 1, the range that contrast() counts
  // on.
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// The lighter colour goes on top, so the order of the arguments doesn't matter and the result is
// never below 1. Equal colours give 1; black against white gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop theme: light text on dark ground, for every colour group.
QPalette darkPalette() {
  QPalette dark;
  // A colour set for one group leaves the other groups as they were, so each role is set in all
  // three; otherwise a widget would turn light again when its window loses the focus or it is
  // disabled.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    dark.setColor(group, QPalette::Window, QColor("#2d2d2d"));
    dark.setColor(group, QPalette::Base, QColor("#1e1e1e"));
    dark.setColor(group, QPalette::Button, QColor("#3c3c3c"));
    dark.setColor(group, QPalette::WindowText, QColor("#eeeeee"));
    dark.setColor(group, QPalette::Text, QColor("#eeeeee"));
    dark.setColor(group, QPalette::ButtonText, QColor("#eeeeee"));
    dark.setColor(group, QPalette::PlaceholderText, QColor("#aaaaaa"));
  }
  return dark;
}

// The application palette is `palette` while this lives.
class ScopedAppPalette {
 public:
  // The member initializer of saved_ runs before this body, so it has already taken the old
  // palette when the new one is set.
  explicit ScopedAppPalette(const QPalette& palette) { QApplication::setPalette(palette); }
  ~ScopedAppPalette() { QApplication::setPalette(saved_); }
  ScopedAppPalette(const ScopedAppPalette&) = delete;
  ScopedAppPalette& operator=(const ScopedAppPalette&) = delete;

 private:
  // Must be initialised here or in the initializer list, not in the constructor's body after
  // setPalette: it would then save the new palette, and the destructor would leave it in place for
  // the tests that follow.
  QPalette saved_ = QApplication::palette();
};

}  // namespace

// Qt Test runs each private slot as a test, once for each row where a slot of the same name ending
// in _data adds rows. There is no shared fixture: each test builds its own window, and those that
// press also enter a temporary folder first, because a press works on "web" in the current folder.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void onlineFormMatchesTheLayout() {
    Window w(true);
    QWidget* windows = w.widgets.windows;
    QCOMPARE(windows->windowTitle(), QString::fromUtf8("Ombrisk整站下载工具 1.0"));
    // Qt sets this attribute when a widget is given an icon of its own, so its absence shows that
    // the window was given none.
    QVERIFY(!windows->testAttribute(Qt::WA_SetWindowIcon));
    QCOMPARE(w.widgets.label1->text(), QString::fromUtf8("请输入网址(以http(s)开头):"));
    QCOMPARE(w.widgets.b_login->text(), QString::fromUtf8("下载"));
    QVERIFY(w.widgets.e_user->text().isEmpty());
    QVERIFY(w.log().isEmpty());

    // Row 1 holds none of these widgets. The offline form puts the label, the credit and the log
    // in the same cells.
    expectCell(windows, w.widgets.label1, {0, 0, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.creditLabel, {0, 1, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.e_user, {2, 0, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.b_login, {2, 1, 1, 1, Qt::AlignRight});
    expectCell(windows, w.widgets.t, {3, 0, 3, 2, Qt::AlignCenter});

    // The object names matter beyond this check: tabLeavesTheLogArea tells by them which widget
    // has the focus.
    QCOMPARE(windows->findChild<QLineEdit*>("e_user"), w.widgets.e_user);
    QCOMPARE(windows->findChild<QPushButton*>("b_login"), w.widgets.b_login);
    QCOMPARE(windows->findChild<QPlainTextEdit*>("t"), w.widgets.t);
    QCOMPARE(w.widgets.e_user->accessibleName(), w.widgets.label1->text());
    QCOMPARE(w.widgets.b_login->accessibleName(), QString::fromUtf8("下载"));
    QCOMPARE(w.widgets.t->accessibleName(), QString::fromUtf8("日志"));

    QCOMPARE(windows->palette().color(QPalette::Window), background);
    QCOMPARE(w.widgets.label1->palette().color(QPalette::Window), background);
    QCOMPARE(w.widgets.creditLabel->palette().color(QPalette::Window), background);
    QCOMPARE(w.widgets.e_user->palette().color(QPalette::Base), background);
    QCOMPARE(w.widgets.t->palette().color(QPalette::Base), background);
    // The button is the exception to the mint ground. It keeps the theme's own colour, which the
    // dark theme test relies on as well.
    QVERIFY(w.widgets.b_login->palette().color(QPalette::Button) != background);
    // Under the default light palette the text keeps its colours.
    const QPalette light = QApplication::palette();
    QCOMPARE(w.widgets.label1->palette().color(QPalette::WindowText), light.color(QPalette::WindowText));
    QCOMPARE(w.widgets.e_user->palette().color(QPalette::Text), light.color(QPalette::Text));
    QCOMPARE(w.widgets.t->palette().color(QPalette::Text), light.color(QPalette::Text));
    QCOMPARE(w.widgets.b_login->palette().color(QPalette::ButtonText), light.color(QPalette::ButtonText));
    QCOMPARE(w.widgets.t->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(w.widgets.t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The log can be typed into until the first write; showMsg and addMsg then leave it read-only.
    QVERIFY(!w.widgets.t->isReadOnly());
  }

  void windowCannotBeResized() {
    Window w(true);
    QVERIFY(QTest::qWaitForWindowExposed(w.widgets.windows));
    // Equal minimum and maximum sizes are what fixes the size: QWidget::resize clamps to them, so
    // the doubled size asked for below has no effect.
    QCOMPARE(w.widgets.windows->minimumSize(), w.widgets.windows->maximumSize());
    const QSize size = w.widgets.windows->size();
    w.widgets.windows->resize(size * 2);
    QCoreApplication::processEvents();
    QCOMPARE(w.widgets.windows->size(), size);
  }

  void noWidgetHasFocusAtStartUp() {
    Window w(true);
    // Without an active window Qt reports no focus widget, and the check below would pass without
    // having shown anything.
    QVERIFY(QTest::qWaitForWindowActive(w.widgets.windows));
    QWidget* focused = QApplication::focusWidget();
    // Compared with the three widgets rather than with null, so focus on the window itself would
    // still pass.
    QVERIFY(focused != w.widgets.e_user && focused != w.widgets.b_login && focused != w.widgets.t);
  }

  void offlineFormHasANoticeInsteadOfEntryAndButton() {
    Window w(false);
    QCOMPARE(w.widgets.label1->text(), QString::fromUtf8("无法连接网络"));
    expectCell(w.widgets.windows, w.widgets.label1, {0, 0, 1, 1, Qt::AlignLeft});
    expectCell(w.widgets.windows, w.widgets.creditLabel, {0, 1, 1, 1, Qt::AlignLeft});
    expectCell(w.widgets.windows, w.widgets.t, {3, 0, 3, 2, Qt::AlignCenter});
    // With no name given, findChild matches any descendant of the type, so an entry that was
    // merely hidden would fail this too.
    QVERIFY(w.widgets.windows->findChild<QLineEdit*>() == nullptr);
    QVERIFY(w.widgets.windows->findChild<QPushButton*>() == nullptr);
    QVERIFY(!w.widgets.t->isReadOnly());
  }

  void logWritesReplaceAppendAndLeaveTheAreaReadOnly() {
    Window w(true);
    QPlainTextEdit& t = *w.widgets.t;
    // Text from the user, with the cursor behind it, shows that showMsg replaces what stands there
    // even when the new text is empty.
    t.setPlainText("typed by the user");
    t.moveCursor(QTextCursor::End);
    showMsg(t, "");
    QVERIFY(t.isReadOnly());
    QVERIFY(w.log().isEmpty());
    for (int i = 0; i < 200; ++i) addMsg(t, "line " + std::to_string(i) + "\n");
    addMsg(t, "下载完成");
    QVERIFY(w.log().startsWith("line 0\nline 1\n"));
    QVERIFY(w.log().endsWith("line 199\n下载完成"));
    QCOMPARE(t.verticalScrollBar()->value(), 0);  // not scrolled to follow
    // A replacement must also clear text that the program itself wrote, not just what the user
    // typed.
    showMsg(t, "fresh");
    QCOMPARE(w.log(), QString("fresh"));
  }

  void writesFromOtherThreadsArriveWholeAndInOrder() {
    Window w(true);
    const LogWrites writes = logWritesFor(*w.widgets.t);
    constexpr int perThread = 300;
    // No showMsg follows, so this text has to stay in front of whatever the threads add.
    w.widgets.t->setPlainText("typed");
    w.widgets.t->moveCursor(QTextCursor::End);
    std::thread first([&] {
      for (int i = 0; i < perThread; ++i) writes.addMsg("a" + std::to_string(i) + "\n");
    });
    std::thread second([&] {
      for (int i = 0; i < perThread; ++i) writes.addMsg("b" + std::to_string(i) + "\n");
    });
    first.join();
    second.join();
    // Both threads have handed over their writes by now, but the GUI thread still has to carry
    // them out, hence the retrying comparison. "typed" has no line break, so 2 * 300 = 600 breaks
    // mean that every line has arrived.
    QTRY_COMPARE(w.log().count('\n'), 2 * perThread);
    QVERIFY(w.log().startsWith("typed"));
    int nextA = 0;
    int nextB = 0;
    // mid(5) cuts off "typed", which shares its line with the first addition. Skipping empty parts
    // drops the piece behind the last line break.
    for (const QString& line : w.log().mid(5).split('\n', Qt::SkipEmptyParts)) {
      // The two threads may interleave in any way, so each has its own counter. A line must carry
      // the next number of its thread: one that is lost, doubled, torn or out of order fails here.
      if (line.startsWith('a'))
        QCOMPARE(line, "a" + QString::number(nextA++));
      else
        QCOMPARE(line, "b" + QString::number(nextB++));
    }
    QCOMPARE(nextA, perThread);
    QCOMPARE(nextB, perThread);
    QVERIFY(w.widgets.t->isReadOnly());
  }

  void buttonHandsTheExactTextToThePress() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    // Something for the press to remove: it shows at the end that even a refused address empties
    // "web".
    fs::create_directories("web/old");
    Window w(true);
    w.widgets.t->setPlainText("typed");
    w.widgets.e_user->setFocus();
    w.widgets.e_user->setText(" http://127.0.0.1/");  // the leading space stays: refused
    test::sendKey(w.handle(), Qt::Key_Return);        // Enter does nothing
    // Checked before the real press, together with the untouched log: had Enter begun a press, the
    // refusal's text would have replaced "typed".
    QVERIFY(w.pressEnded());
    QCOMPARE(w.log(), QString("typed"));
    w.press(w.widgets.e_user->text().toStdString());
    QTRY_COMPARE(w.log(), QString::fromUtf8("请输入规范的网址"));
    QTRY_VERIFY(w.pressEnded());
    // is_empty throws if the path doesn't exist, so this also demands that "web" itself is still
    // there.
    QVERIFY(fs::is_empty("web"));
    QCOMPARE(w.widgets.e_user->text(), QString(" http://127.0.0.1/"));
    QVERIFY(w.widgets.b_login->isEnabled());
  }

  // While a press runs, the window doesn't respond: clicks on 下载 and keys
  // typed into the entry are dropped, not kept to be replayed afterwards.
  // They come while the page is being fetched, straight from the server's
  // thread when the page is asked for.
  void clicksAndKeysDuringAPressAreDropped() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    Window w(true);
    // Button position and window handle are taken here on the GUI thread, because the server's
    // handler runs on another thread, from which widgets must not be touched.
    const test::ClickTarget button = test::centreOf(*w.widgets.b_login);
    QWindow* window = w.handle();
    QSignalSpy clicked(w.widgets.b_login, &QPushButton::clicked);
    // The handler uses the window by reference, so the server is declared after it and is
    // therefore destroyed before it.
    test::LoopbackServer server([&](const test::Request& request) {
      test::Response response;
      if (request.target == "/") {
        // The entry gets back the focus that the click on 下载 took, so
        // that keys would reach it; then the user types, tabs to the
        // button, presses Space on it and clicks it.
        QMetaObject::invokeMethod(
            w.widgets.e_user, [&] { w.widgets.e_user->setFocus(); }, Qt::BlockingQueuedConnection);
        // The keys and the click are sent only after the blocking call has returned, so the entry
        // has already been given the focus by then.
        test::sendText(window, "QQQ");
        test::sendKey(window, Qt::Key_Tab);
        test::sendKey(window, Qt::Key_Space, " ");
        test::sendClick(button);
        response.body = "<a href=\"/a.css\">";
        // Holds the page back for half a second, so that the GUI thread meets the keys and the
        // click while the press still runs.
        response.delay = std::chrono::milliseconds(500);
      }
      return response;
    });
    const std::string name = server.url("/");
    w.press(name);
    QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    QTRY_VERIFY(w.pressEnded());
    // Lets anything that was kept back be delivered now. A replayed click would show in the counts
    // below as a second click, and replayed keys as a changed entry text.
    QCoreApplication::processEvents();
    QCOMPARE(server.requestsFor("/"), 1);
    // The one click is that of w.press itself.
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(w.widgets.e_user->text(), QString::fromStdString(name));
    QCOMPARE(QString::fromStdString(w.out.str()), QString::fromStdString("['" + name + "/a.css']\n"));
  }

  // An accessibility client acts through the widgets' accessible interfaces,
  // not through events: during a press its press of 下载 and its edits of the
  // entry are refused as a click and keys are, also in the press's last
  // moments (a press of 下载 clicks it only a moment later, by then perhaps
  // after the press). The page's request is answered at once, so the press
  // ends within milliseconds of them.
  void accessibilityActionsDuringAPressAreRefused() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    Window w(true);
    // Written on the GUI thread inside the blocking call, and compared after the press has ended.
    QString textAfterEdits;
    test::LoopbackServer server([&](const test::Request& request) {
      test::Response response;
      if (request.target == "/") {
        // Accessible interfaces belong to the GUI thread, so the handler has the work done there
        // and waits for it. This needs the GUI thread to keep running its event loop during a
        // press; if it blocked, both threads would wait for ever.
        QMetaObject::invokeMethod(
            w.widgets.b_login,
            [&] {
              QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(w.widgets.e_user);
              // Four separate ways into the entry's text: setting the whole value, inserting,
              // deleting and replacing. Each has to be refused on its own, as closing one doesn't
              // close the others.
              entry->setText(QAccessible::Value, QStringLiteral("http://127.0.0.1:1/other"));
              entry->editableTextInterface()->insertText(0, QStringLiteral("QQQ"));
              entry->editableTextInterface()->deleteText(0, 4);
              entry->editableTextInterface()->replaceText(0, 1, QStringLiteral("x"));
              // Read straight after the edits: a check at the end alone would miss a change that
              // was made and later undone.
              textAfterEdits = w.widgets.e_user->text();
              QAccessibleInterface* button = QAccessible::queryAccessibleInterface(w.widgets.b_login);
              button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            },
            Qt::BlockingQueuedConnection);
        response.body = "<a href=\"/a.css\">";
      }
      return response;
    });
    const std::string name = server.url("/");
    w.press(name);
    QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    QTRY_VERIFY(w.pressEnded());
    // The press that the accessibility client began has clicked by now.
    QTRY_VERIFY(!w.widgets.b_login->isDown());
    QCoreApplication::processEvents();
    // Checked again after the delayed click has been handled: a press begun by it would be running
    // now, or would show as a second request for the page below.
    QVERIFY(w.pressEnded());
    QCOMPARE(textAfterEdits, QString::fromStdString(name));
    QCOMPARE(w.widgets.e_user->text(), QString::fromStdString(name));
    QCOMPARE(server.requestsFor("/"), 1);
    QCOMPARE(QString::fromStdString(w.out.str()), QString::fromStdString("['" + name + "/a.css']\n"));

    // Once the press has ended they work again.
    QAccessible::queryAccessibleInterface(w.widgets.e_user)
        ->setText(QAccessible::Value, QStringLiteral("http://x"));
    // Guards against a refusal that outlasts the press and would leave the entry locked for
    // assistive technology.
    QCOMPARE(w.widgets.e_user->text(), QStringLiteral("http://x"));
  }

  // While a press runs the pointer shows the busy cursor over the whole
  // window, entry and log area included; afterwards it is as before.
  void theWindowShowsTheBusyCursorDuringAPress() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    Window w(true);
    // Override cursors are a stack for the whole application. It must be empty at the start, or
    // one left by something else could pass for the press's own.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    // Stays unset if the page is never asked for or no override cursor is found then, and the
    // comparison below fails in both cases.
    std::optional<Qt::CursorShape> duringThePress;
    test::LoopbackServer server([&](const test::Request& request) {
      if (request.target == "/") {
        QMetaObject::invokeMethod(
            w.widgets.b_login,
            [&] {
              if (const QCursor* cursor = QGuiApplication::overrideCursor()) duringThePress = cursor->shape();
            },
            Qt::BlockingQueuedConnection);
      }
      return test::Response{};
    });
    w.press(server.url("/"));
    QTRY_VERIFY_WITH_TIMEOUT(w.pressEnded(), 10000);
    QCOMPARE(duringThePress, std::optional<Qt::CursorShape>(Qt::WaitCursor));
    // Null means the stack is empty again, so each cursor that was pushed has also been popped.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    // A refused address ends the press at once; the cursor comes back too.
    w.press("ftp://example.org/");
    QTRY_VERIFY(w.pressEnded());
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  // The program's lines go where the last one ended, wherever the user has
  // clicked into the log area.
  void linesLandAtTheEndWhereverTheUserClicks() {
    Window w(true);
    const LogWrites writes = logWritesFor(*w.widgets.t);
    std::thread([&] {
      writes.showMsg("");
      writes.addMsg("正在下载: http://example.org/a\n");
    }).join();
    QTRY_COMPARE(w.log(), QString::fromUtf8("正在下载: http://example.org/a\n"));
    test::ClickTarget start = test::centreOf(*w.widgets.t);
    // Moves the click from the centre to 8 pixels inside the top left corner: at a width of 400,
    // 200 - (400 / 2 - 8) = 8. The local and the global point must move by the same amount to go
    // on naming the same spot.
    start.local -= QPointF(w.widgets.t->width() / 2 - 8, w.widgets.t->height() / 2 - 8);
    start.global -= QPointF(w.widgets.t->width() / 2 - 8, w.widgets.t->height() / 2 - 8);
    test::sendClick(start);
    // Waits until the click has really moved the text cursor away from the end; otherwise the next
    // line would land correctly by chance.
    QTRY_VERIFY(w.widgets.t->textCursor().position() < w.log().size());
    std::thread([&] { writes.addMsg("下载完成"); }).join();
    QTRY_COMPARE(w.log(), QString::fromUtf8("正在下载: http://example.org/a\n下载完成"));
  }

  // Tab from the window reaches the entry first, then the button, then the
  // log, and from there the entry again: three stops, none of them unseen.
  // Shift+Tab goes the same round backwards. Nothing has the focus before.
  void tabGoesRoundTheEntryTheButtonAndTheLog_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Tab") << int(Qt::Key_Tab);
    QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab);
  }

  void tabGoesRoundTheEntryTheButtonAndTheLog() {
    QFETCH(int, key);
    Window w(true);
    QVERIFY(QTest::qWaitForWindowActive(w.widgets.windows));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused != w.widgets.e_user && focused != w.widgets.b_login && focused != w.widgets.t);
    // The order of Tab. Shift+Tab walks it reversed, so from a window without focus its first stop
    // is the log.
    std::vector<QWidget*> round = {w.widgets.e_user, w.widgets.b_login, w.widgets.t};
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    if (key == Qt::Key_Backtab) {
      std::reverse(round.begin(), round.end());
      modifiers = Qt::ShiftModifier;
    }
    // The second lap shows the step from the last stop back to the first, which a single lap from
    // no focus would not reach.
    for (int lap = 0; lap < 2; ++lap) {
      for (QWidget* next : round) {
        test::sendKey(w.handle(), Qt::Key(key), {}, modifiers);
        QTRY_COMPARE(QApplication::focusWidget(), next);
      }
    }
    // The log isn't read-only before the first write, so a Tab taken as text while it had the
    // focus would show here.
    QVERIFY(w.log().isEmpty());
  }

  void failedPressLeavesTheLogEmpty_data() {
    // The two columns are independent: what the earlier press left in the log, and what makes the
    // next one fail. The four rows are all their combinations.
    QTest::addColumn<bool>("earlierCapture");
    QTest::addColumn<bool>("webIsAFile");
    QTest::newRow("capture, then a refused connection") << true << false;
    QTest::newRow("capture, then web can't be reset") << true << true;
    QTest::newRow("refused address, then a refused connection") << false << false;
    QTest::newRow("refused address, then web can't be reset") << false << true;
  }

  void failedPressLeavesTheLogEmpty() {
    QFETCH(bool, earlierCapture);
    QFETCH(bool, webIsAFile);
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server([](const test::Request&) {
      test::Response response;
      response.body = "<a href=\"/style.css\">";
      return response;
    });
    test::RefusingPort refusing;
    Window w(true);
    // Either way the log holds text before the failing press, so an empty log afterwards shows
    // that it was cleared and not just never written to.
    if (earlierCapture) {
      w.press(server.url("/"));
      QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    } else {
      w.press("www.example.org");
      QTRY_COMPARE(w.log(), QString::fromUtf8(refusedAddressMessage));
    }
    QTRY_VERIFY(w.pressEnded());
    std::string address = refusing.url("/");
    // The address goes back to the working server here, so that "web" being a plain file is the
    // one thing that can fail the press.
    if (webIsAFile) {
      fs::remove_all("web");
      std::ofstream("web") << "not a folder";
      address = server.url("/");
    }

    // Begun only after the first press has ended, so that what is captured belongs to the failing
    // press.
    test::StderrCapture err;
    w.press(address);
    QTRY_VERIFY(w.pressEnded());
    // The gate may open a moment before the log takes in the clearing write
    // (the log gathers writes every 4 ms while they come).
    QTRY_COMPARE(w.log(), QString());
    const std::string diagnostic = err.text();
    QVERIFY(w.widgets.t->isReadOnly());
    // Exactly one line: the first line break must also be the last character. Empty output already
    // fails at the prefix.
    QVERIFY2(diagnostic.starts_with("downweb: ") && diagnostic.find('\n') == diagnostic.size() - 1,
             diagnostic.c_str());
    // The failed press must not remove or overwrite a file that stands where its folder should be.
    if (webIsAFile) QCOMPARE(QString::fromStdString(test::readFile("web")), QString("not a folder"));
  }

  void textReadsOnTheMintGroundUnderADarkTheme_data() {
    QTest::addColumn<bool>("status");
    QTest::newRow("online") << true;
    QTest::newRow("offline") << false;
  }

  void textReadsOnTheMintGroundUnderADarkTheme() {
    QFETCH(bool, status);
    // Set before the window is built, so that its colours are chosen under the dark palette;
    // destroyed after the window, as locals go in reverse order.
    const ScopedAppPalette dark(darkPalette());
    Window w(status);
    struct Surface {
      QWidget* widget;
      QPalette::ColorRole text;
      QPalette::ColorRole ground;
    };
    // The roles have to be those each widget paints with: labels draw WindowText on Window, text
    // fields draw Text on Base. Other pairs could pass while the visible text is unreadable.
    std::vector<Surface> surfaces{{w.widgets.label1, QPalette::WindowText, QPalette::Window},
                                  {w.widgets.creditLabel, QPalette::WindowText, QPalette::Window},
                                  {w.widgets.t, QPalette::Text, QPalette::Base}};
    if (status) {
      surfaces.push_back({w.widgets.e_user, QPalette::Text, QPalette::Base});
      // The button keeps the theme's own colours, and must read as well.
      surfaces.push_back({w.widgets.b_login, QPalette::ButtonText, QPalette::Button});
    }
    for (const Surface& surface : surfaces) {
      const QPalette palette = surface.widget->palette();
      if (surface.widget != w.widgets.b_login) QCOMPARE(palette.color(surface.ground), background);
      // Disabled is not measured, since WCAG asks no minimum contrast of inactive controls.
      for (auto group : {QPalette::Active, QPalette::Inactive}) {
        const double ratio =
            contrast(palette.color(group, surface.text), palette.color(group, surface.ground));
        // 4.5 is WCAG's minimum for normal text. The theme's #eeeeee left on the mint ground would
        // reach only about 1.1, while on the theme's own button colour, #3c3c3c, it reaches about
        // 9.5. So a widget with a mint ground needs a text colour of its own.
        QVERIFY2(ratio >= 4.5,
                 qPrintable(surface.widget->objectName() + ": contrast " + QString::number(ratio)));
      }
    }
  }

  // Tab and Shift+Tab never type a tab into the log area. Online they move
  // the focus on to the entry or the button; offline the log area is the
  // window's only stop, so the focus stays in it.
  void tabLeavesTheLogArea_data() {
    QTest::addColumn<bool>("status");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("focusAfter");
    QTest::newRow("online, Tab") << true << int(Qt::Key_Tab) << "e_user";
    QTest::newRow("online, Shift+Tab") << true << int(Qt::Key_Backtab) << "b_login";
    QTest::newRow("offline, Tab") << false << int(Qt::Key_Tab) << "t";
    QTest::newRow("offline, Shift+Tab") << false << int(Qt::Key_Backtab) << "t";
  }

  void tabLeavesTheLogArea() {
    QFETCH(bool, status);
    QFETCH(int, key);
    QFETCH(QString, focusAfter);
    Window w(status);
    QVERIFY(QTest::qWaitForWindowActive(w.widgets.windows));
    // Given directly, because no widget has the focus at start-up and the number of Tabs to the
    // log differs between the two forms.
    w.widgets.t->setFocus(Qt::OtherFocusReason);
    QVERIFY(w.widgets.t->hasFocus());
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier;
    test::sendKey(w.handle(), Qt::Key(key), {}, modifiers);
    QCoreApplication::processEvents();  // delivers what the window system queued
    QVERIFY(QApplication::focusWidget() != nullptr);
    QCOMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    QVERIFY(w.log().isEmpty());
  }

  void pressOnALoopbackPageFillsTheFolder() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server([](const test::Request& request) {
      test::Response response;
      // Three links of different fates: two are downloaded, while "x.html" gets no progress line
      // and stands in the printed list as an empty string.
      response.body = request.target == "/"
                          ? "<a href=\"/style.css\"><a href=\"/logo.gif\"><a href=\"x.html\">"
                          : "file " + request.target;
      return response;
    });
    Window w(true);
    const std::string name = server.url("/");
    w.press(name);
    // There is no line break after the completion line, and the comparison is of the whole log, so
    // an extra line for the third link would fail it.
    const QString expected =
        QString::fromStdString(std::string(progressLinePrefix) + name + "/style.css\n" + progressLinePrefix +
                               name + "/logo.gif\n" + completionLine);
    QTRY_COMPARE_WITH_TIMEOUT(w.log(), expected, 10000);
    // The saved name is the link's last part with its extension added once more: "/style.css"
    // becomes "style.css.css".
    QVERIFY(fs::exists("web/style.css.css"));
    QVERIFY(fs::exists("web/logo.gif.gif"));
    QCOMPARE(QString::fromStdString(w.out.str()),
             QString::fromStdString("['" + name + "/style.css', '" + name + "/logo.gif', '']\n"));
  }
};

}  // namespace downweb

// Provides main() with a QApplication, which the widgets need. The generated file included below
// must follow the class, as it holds the meta-object code that Q_OBJECT calls for in a source
// file.
QTEST_MAIN(downweb::MainWindowTest)
#include "main_window_test.moc"
