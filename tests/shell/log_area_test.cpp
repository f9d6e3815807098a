// The log area's writes under hostile text and from threads that outlive it.

#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <thread>

#include "shell/log_area.h"
#include "shell/main_window.h"

namespace downweb {

class LogAreaTest : public QObject {
  Q_OBJECT

 private slots:
  // One unbroken link of half a MiB once took Qt's line breaking 20 s, during
  // which the window ignored even its closing.
  void aVeryLongLineIsAddedQuicklyAndKeptWhole() {
    const std::unique_ptr<QWidget> windows = createMainWindow();
    const MainWindowWidgets widgets = layOutMainWindow(*windows, true);
    windows->show();
    QVERIFY(QTest::qWaitForWindowExposed(windows.get()));
    QPlainTextEdit& t = *widgets.t;

    const std::string longLine = "正在下载: http://example.org/" + std::string(512 * 1024, 'a') + "\n";
    const std::string shortLine = "正在下载: http://example.org/b.css\n";
    QElapsedTimer timer;
    timer.start();
    showMsg(t, "");
    addMsg(t, shortLine);
    addMsg(t, longLine);
    addMsg(t, shortLine);
    t.repaint();
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed()) + " ms"));

    QCOMPARE(t.toPlainText().toStdString(), shortLine + longLine + shortLine);
    QVERIFY(t.isReadOnly());
    // Ordinary lines are laid out and shown as ever.
    const QTextBlock first = t.document()->firstBlock();
    QVERIFY(first.layout()->lineCount() > 0);
    QVERIFY(first.next().next().layout()->lineCount() > 0);
  }

  // The bound of a laid-out line: 8191 characters and the line's end are
  // laid out as ever; one character more, and the line takes an empty
  // line's room instead.
  void linesUpToTheBoundAreLaidOut() {
    const std::unique_ptr<QWidget> windows = createMainWindow();
    const MainWindowWidgets widgets = layOutMainWindow(*windows, true);
    windows->show();
    QVERIFY(QTest::qWaitForWindowExposed(windows.get()));
    QPlainTextEdit& t = *widgets.t;

    showMsg(t, std::string(8192, 'b') + "\n");
    addMsg(t, std::string(8191, 'a') + "\n");
    t.repaint();
    const QTextBlock pastBound = t.document()->firstBlock();
    const QTextBlock atBound = pastBound.next();
    QCOMPARE(pastBound.length(), 8193);
    QCOMPARE(atBound.length(), 8192);
    QCOMPARE(pastBound.layout()->lineCount(), 0);
    QVERIFY(atBound.layout()->lineCount() > 0);
  }

  // A worker's writes show up without anyone asking for them: those of a
  // busy spell, and single ones, each waited for, which come while the GUI
  // thread still looks for more and once it has stopped looking.
  void writesOfAWorkerShowUpByThemselves() {
    QPlainTextEdit t;
    const LogWrites writes = logWritesFor(t);
    std::thread([&] {
      writes.showMsg("");
      for (int i = 0; i < 200; ++i) writes.addMsg("busy\n");
    }).join();
    QString expected = QString("busy\n").repeated(200);
    QTRY_COMPARE(t.toPlainText(), expected);
    for (const char* line : {"one\n", "two\n", "three\n", "four\n"}) {
      std::thread([&] { writes.addMsg(line); }).join();
      expected += line;
      QTRY_COMPARE(t.toPlainText(), expected);
    }
  }

  // Writes keep their call order through the queue to the GUI thread, also
  // where a replacement meets additions before the GUI thread has looked.
  void writesKeepTheirOrder_data() {
    QTest::addColumn<bool>("lastFromTheGuiThread");
    QTest::addColumn<QString>("expected");
    // A worker's addMsg("old\n"), showMsg(""), addMsg("new\n").
    QTest::newRow("replacement between additions") << false << "new\n";
    // A worker's addMsg("a"), then the GUI thread's showMsg("b").
    QTest::newRow("worker's addition, then the GUI's replacement") << true << "b";
  }

  void writesKeepTheirOrder() {
    QFETCH(bool, lastFromTheGuiThread);
    QFETCH(QString, expected);
    QPlainTextEdit t;
    const LogWrites writes = logWritesFor(t);
    if (lastFromTheGuiThread) {
      std::thread([&] { writes.addMsg("a"); }).join();
      writes.showMsg("b");
    } else {
      std::thread([&] {
        writes.addMsg("old\n");
        writes.showMsg("");
        writes.addMsg("new\n");
      }).join();
    }
    QTRY_COMPARE(t.toPlainText(), expected);
    QCoreApplication::processEvents();
    QCOMPARE(t.toPlainText(), expected);
  }

  // The log writes of a worker that outlives the window are dropped, not
  // carried out on a widget that is gone: its text stays as it was.
  void writesAfterTheAreaIsGoneAreDropped() {
    auto t = std::make_unique<QPlainTextEdit>();
    const LogWrites writes = logWritesFor(*t);
    writes.addMsg("before\n");
    QTRY_COMPARE(t->toPlainText(), QString("before\n"));
    // The text outlives the widget, so a write that still reached it shows.
    const std::unique_ptr<QTextDocument> document(t->document());
    document->setParent(nullptr);
    t.reset();
    std::thread([&] {
      for (int i = 0; i < 100; ++i) writes.addMsg("after\n");
      writes.showMsg("");
    }).join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(document->toPlainText(), QString("before\n"));
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::LogAreaTest)
#include "log_area_test.moc"
