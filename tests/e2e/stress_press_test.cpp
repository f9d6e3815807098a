// Fifty presses through the button in quick succession while slow downloads
// run: a new press must stop the running worker before anything else, so the
// server never sees two downloads at once, and the last press's capture ends
// whole, with nothing of an earlier one in the log or in "web".

#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/download_worker.h"
#include "capture/output_folder.h"
#include "capture/worker_slot.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_under_test.h"

namespace downweb {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> files = {"a.css", "slow1.js", "b.css", "slow2.txt", "c.css"};

// "/page/N" links every file root-relatively; "/page/N/<file>" is that file.
// The files whose names `slow` picks are answered only after `delay`.
test::LoopbackServer::Handler answerFor(std::function<bool(const std::string&)> slow,
                                        std::chrono::milliseconds delay) {
  return [slow = std::move(slow), delay](const test::Request& request) {
    const std::string& target = request.target;
    test::Response response;
    response.headers = {{"Content-Type", "text/html"}};
    const std::size_t slash = target.find('/', 6);
    if (slash == std::string::npos) {
      for (const std::string& file : files) response.body += "<a href=\"/" + file + "\">" + file + "</a>\n";
      return response;
    }
    response.body = "press " + target.substr(6, slash - 6) + ": " + target.substr(slash + 1);
    if (slow(target)) response.delay = delay;
    return response;
  };
}

bool completed(const test::LogRecorder& log) {
  return test::waitFor([&] { return log.shown().ends_with(completionLine); }, std::chrono::seconds(5));
}

// The press numbers that the log's progress lines belong to.
std::set<int> pressesShown(const QString& log) {
  static const QRegularExpression press("/page/(\\d+)/");
  std::set<int> shown;
  for (auto match = press.globalMatch(log); match.hasNext();) shown.insert(match.next().captured(1).toInt());
  return shown;
}

}  // namespace

class StressPressTest : public QObject {
  Q_OBJECT

 private slots:
  // The burst below is only as good as this count: it must see two workers
  // that really overlap, and must not blame a stopped one for its hang-up.
  void serverCountsOnlyDownloadsThatOverlap() {
    test::LoopbackServer server(
        answerFor([](const std::string&) { return true; }, std::chrono::milliseconds(300)));
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LogRecorder stopped, alone, together[2];

    WorkerSlot first, second;
    first.start(std::make_shared<const LinkList>(LinkList{server.url("/page/1/slow.css")}), stopped.writes(),
                {}, resetOutputFolder("one"));
    QVERIFY(test::waitFor([&] { return server.requests().size() == 1; }));
    first.stop();
    second.start(std::make_shared<const LinkList>(LinkList{server.url("/page/2/slow.css")}), alone.writes(),
                 {}, resetOutputFolder("two"));
    QVERIFY(completed(alone));
    QCOMPARE(server.maxInFlight(), 1);
    QVERIFY(test::waitFor([&] { return server.abandoned() == 1; }));

    WorkerSlot third;
    first.start(std::make_shared<const LinkList>(LinkList{server.url("/page/3/slow.css")}),
                together[0].writes(), {}, resetOutputFolder("three"));
    third.start(std::make_shared<const LinkList>(LinkList{server.url("/page/4/slow.css")}),
                together[1].writes(), {}, resetOutputFolder("four"));
    QVERIFY(completed(together[0]) && completed(together[1]));
    QCOMPARE(server.maxInFlight(), 2);
  }

  void rapidPressesNeverRunTwoDownloadsAtOnce() {
    constexpr int presses = 50;
    const int pausesMs[] = {0, 3, 10, 25, 60};  // cut in at different stages, now and then none
    test::LoopbackServer server(
        answerFor([](const std::string& target) { return target.find("/slow") != std::string::npos; },
                  std::chrono::milliseconds(20)));
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::WindowUnderTest w;
    test::StderrCapture stderrCapture;

    for (int i = 1; i <= presses; ++i) {
      w.press(server.url("/page/" + std::to_string(i)));
      QTest::qWait(pausesMs[i % std::size(pausesMs)]);
      const std::set<int> shown = pressesShown(w.log());
      QVERIFY2(shown.size() <= 1, qPrintable("log mixes presses: " + w.log()));
    }

    const std::string last = server.url("/page/" + std::to_string(presses));
    std::string expectedLog;
    std::string expectedList = "[";
    std::map<std::string, std::string> expectedFiles;
    for (const std::string& file : files) {
      expectedLog += test::progressLine(last + "/" + file);
      expectedList += (expectedList.size() > 1 ? ", '" : "'") + last + "/" + file + "'";
      const std::string extension = file.substr(file.rfind('.'));
      expectedFiles[file + extension] = "press " + std::to_string(presses) + ": " + file;
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.log(), QString::fromStdString(expectedLog + completionLine), 10000);
    // The files are in place before the completion line is written.
    QVERIFY(test::savedFiles("web") == expectedFiles);

    const std::string out = w.out.str();
    QCOMPARE(std::count(out.begin(), out.end(), '\n'), std::ptrdiff_t(presses));
    QVERIFY(out.ends_with(expectedList + "]\n"));
    QCOMPARE(server.maxInFlight(), 1);
    QVERIFY2(server.abandoned() > 0, "no press cut a slow download short: the burst tested nothing");
    for (const std::string& line : stderrCapture.lines())
      QVERIFY2(!line.starts_with("downweb: "), line.c_str());  // a stopped download is no failure
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::StressPressTest)
#include "stress_press_test.moc"
