// The log area's writes under hostile text and from threads that outlive it.

#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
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

  // The log writes of a worker that outlives the window are dropped, not
  // carried out on a widget that is gone.
  void writesAfterTheAreaIsGoneAreDropped() {
    auto t = std::make_unique<QPlainTextEdit>();
    const LogWrites writes = logWritesFor(*t);
    writes.addMsg("before\n");
    t.reset();
    std::thread worker([&] {
      for (int i = 0; i < 100; ++i) writes.addMsg("after\n");
      writes.showMsg("");
    });
    worker.join();
    writes.carryOutPending();
    QCoreApplication::processEvents();
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::LogAreaTest)
#include "log_area_test.moc"
