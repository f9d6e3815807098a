// The window as the user meets it, drawn off-screen.

#include <QGridLayout>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <thread>

#include "capture/download_worker.h"
#include "capture/press.h"
#include "shell/download_button.h"
#include "shell/log_area.h"
#include "shell/main_window.h"
#include "tests/support/list_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace downweb {

namespace fs = std::filesystem;

namespace {

struct Cell {
  int row, column, rowSpan, columnSpan;
  Qt::Alignment alignment;
};

Cell cellOf(QWidget* windows, QWidget* widget) {
  auto* grid = qobject_cast<QGridLayout*>(windows->layout());
  const int index = grid->indexOf(widget);
  Cell cell{};
  grid->getItemPosition(index, &cell.row, &cell.column, &cell.rowSpan, &cell.columnSpan);
  cell.alignment = grid->itemAt(index)->alignment();
  return cell;
}

void expectCell(QWidget* windows, QWidget* widget, Cell expected) {
  QVERIFY(widget != nullptr);
  const Cell cell = cellOf(windows, widget);
  QCOMPARE(cell.row, expected.row);
  QCOMPARE(cell.column, expected.column);
  QCOMPARE(cell.rowSpan, expected.rowSpan);
  QCOMPARE(cell.columnSpan, expected.columnSpan);
  QCOMPARE(cell.alignment, expected.alignment);
}

const QColor background(backgroundColour);

// A shown window of either form, with the press wired as the program wires it.
struct Window {
  std::unique_ptr<QWidget> windows = createMainWindow();
  MainWindowWidgets widgets;
  WorkerSlot workers;
  test::ListRecorder out;
  PressContext context{LogWrites{}, workers, out, {}};

  explicit Window(bool status) : widgets(layOutMainWindow(*windows, status)) {
    context.log = logWritesFor(*widgets.t);
    connectDownloadButton(widgets, context);
    windows->show();
    windows->activateWindow();
  }
  ~Window() { workers.stop(); }
  QString log() const { return widgets.t->toPlainText(); }
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void onlineFormMatchesTheLayout() {
    Window w(true);
    QWidget* windows = w.windows.get();
    QCOMPARE(windows->windowTitle(), QString::fromUtf8("Ombrisk整站下载工具 1.0"));
    QCOMPARE(w.widgets.label1->text(), QString::fromUtf8("请输入网址(以http(s)开头):"));
    QCOMPARE(w.widgets.b_login->text(), QString::fromUtf8("下载"));
    QVERIFY(w.widgets.e_user->text().isEmpty());
    QVERIFY(w.log().isEmpty());

    expectCell(windows, w.widgets.label1, {0, 0, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.creditLabel, {0, 1, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.e_user, {2, 0, 1, 1, Qt::AlignLeft});
    expectCell(windows, w.widgets.b_login, {2, 1, 1, 1, Qt::AlignRight});
    expectCell(windows, w.widgets.t, {3, 0, 3, 2, Qt::AlignCenter});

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
    QVERIFY(w.widgets.b_login->palette().color(QPalette::Button) != background);
    QCOMPARE(w.widgets.t->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(w.widgets.t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!w.widgets.t->isReadOnly());
  }

  void windowCannotBeResized() {
    Window w(true);
    QVERIFY(QTest::qWaitForWindowExposed(w.windows.get()));
    QCOMPARE(w.windows->minimumSize(), w.windows->maximumSize());
    const QSize size = w.windows->size();
    w.windows->resize(size * 2);
    QCoreApplication::processEvents();
    QCOMPARE(w.windows->size(), size);
  }

  void noWidgetHasFocusAtStartUp() {
    Window w(true);
    QVERIFY(QTest::qWaitForWindowActive(w.windows.get()));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused != w.widgets.e_user && focused != w.widgets.b_login && focused != w.widgets.t);
  }

  void offlineFormHasANoticeInsteadOfEntryAndButton() {
    Window w(false);
    QCOMPARE(w.widgets.label1->text(), QString::fromUtf8("无法连接网络"));
    expectCell(w.windows.get(), w.widgets.label1, {0, 0, 1, 1, Qt::AlignLeft});
    expectCell(w.windows.get(), w.widgets.creditLabel, {0, 1, 1, 1, Qt::AlignLeft});
    expectCell(w.windows.get(), w.widgets.t, {3, 0, 3, 2, Qt::AlignCenter});
    QVERIFY(w.windows->findChild<QLineEdit*>() == nullptr);
    QVERIFY(w.windows->findChild<QPushButton*>() == nullptr);
    QVERIFY(!w.widgets.t->isReadOnly());
  }

  void logWritesReplaceAppendAndLeaveTheAreaReadOnly() {
    Window w(true);
    QPlainTextEdit& t = *w.widgets.t;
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
    showMsg(t, "fresh");
    QCOMPARE(w.log(), QString("fresh"));
  }

  void writesFromOtherThreadsArriveWholeAndInOrder() {
    Window w(true);
    const LogWrites writes = logWritesFor(*w.widgets.t);
    constexpr int perThread = 300;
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
    carryOutPendingWrites(*w.widgets.t);
    QVERIFY(w.log().startsWith("typed"));
    int nextA = 0;
    int nextB = 0;
    for (const QString& line : w.log().mid(5).split('\n', Qt::SkipEmptyParts)) {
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
    fs::create_directories("web/old");
    Window w(true);
    w.widgets.t->setPlainText("typed");
    w.widgets.e_user->setText(" http://127.0.0.1/");    // the leading space stays: refused
    QTest::keyClick(w.widgets.e_user, Qt::Key_Return);  // Enter does nothing
    QCOMPARE(w.log(), QString("typed"));
    QTest::mouseClick(w.widgets.b_login, Qt::LeftButton);
    QCOMPARE(w.log(), QString::fromUtf8("请输入规范的网址"));
    QVERIFY(fs::is_empty("web"));
    QCOMPARE(w.widgets.e_user->text(), QString(" http://127.0.0.1/"));
    QVERIFY(w.widgets.b_login->isEnabled());
  }

  void pressOnALoopbackPageFillsTheFolder() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server([](const test::Request& request) {
      test::Response response;
      response.body = request.target == "/"
                          ? "<a href=\"/style.css\"><a href=\"/logo.gif\"><a href=\"x.html\">"
                          : "file " + request.target;
      return response;
    });
    Window w(true);
    const std::string name = server.url("/");
    w.widgets.e_user->setText(QString::fromStdString(name));
    QTest::mouseClick(w.widgets.b_login, Qt::LeftButton);
    const QString expected =
        QString::fromStdString(std::string(progressLinePrefix) + name + "/style.css\n" + progressLinePrefix +
                               name + "/logo.gif\n" + completionLine);
    QTRY_COMPARE_WITH_TIMEOUT(w.log(), expected, 10000);
    QVERIFY(fs::exists("web/style.css.css"));
    QVERIFY(fs::exists("web/logo.gif.gif"));
    QCOMPARE(QString::fromStdString(w.out.str()),
             QString::fromStdString("['" + name + "/style.css', '" + name + "/logo.gif', '']\n"));
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::MainWindowTest)
#include "main_window_test.moc"
