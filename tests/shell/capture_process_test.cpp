// The capture in its own process, as the window starts it: a capture that
// dies takes only its press or its download with it, and the process holds
// nothing of the window's session.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/download_worker.h"
#include "capture/link_list_writer.h"
#include "capture/unique_fd.h"
#include "shell/capture_program.h"
#include "tests/support/capture_processes.h"
#include "tests/support/files.h"
#include "tests/support/full_stderr.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_system.h"
#include "tests/support/window_under_test.h"

namespace downweb {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> filesInWeb() {  // sorted
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("web"))
    found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

// A page whose second link's body trickles in for as long as it is read; the
// third is never asked for if the capture dies first.
test::LoopbackServer::Handler pageWithASlowBody() {
  return [](const test::Request& request) {
    test::Response response;
    if (request.target == "/") {
      response.body = "<a href=\"/whole.css\"><a href=\"/slow.iso\"><a href=\"/after.gif\">";
    } else if (request.target == "/slow.iso") {
      response.body = std::string(100000, 's');
      response.trickle = 10ms;
    } else {
      response.body = "body of " + request.target;
    }
    return response;
  };
}

// How a crash of the capture shows in the diagnostic: by the signal's name,
// unless a sanitizer's handler took the signal and ended the process itself.
bool namesTheCrash(const std::string& diagnostic, const char* signal) {
#ifdef DOWNWEB_SANITIZER_BUILD
  if (diagnostic.find("ended with status") != std::string::npos) return true;
#endif
  return diagnostic.find(signal) != std::string::npos;
}

}  // namespace

class CaptureProcessTest : public QObject {
  Q_OBJECT

 private slots:
  void aCrashMidBodyFailsTheDownloadOnly_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("namedPartFiles");
    QTest::newRow("SIGSEGV") << SIGSEGV << "SIGSEGV" << false;
    QTest::newRow("SIGABRT") << SIGABRT << "SIGABRT" << false;
    QTest::newRow("SIGKILL, as out of memory") << SIGKILL << "SIGKILL" << false;
    // A sanitizer build keeps the sanitizer's own crash handlers.
#ifndef DOWNWEB_SANITIZER_BUILD
    QTest::newRow("SIGSEGV, no unnamed files") << SIGSEGV << "SIGSEGV" << true;
    QTest::newRow("SIGABRT, no unnamed files") << SIGABRT << "SIGABRT" << true;
#endif
  }

  void aCrashMidBodyFailsTheDownloadOnly() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    QFETCH(bool, namedPartFiles);
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server(pageWithASlowBody());
    test::WindowUnderTest w(
        true, {}, namedPartFiles ? std::vector<std::string>{"no-unnamed-files"} : std::vector<std::string>{});
    test::StderrCapture err;
    w.press(server.origin());
    QVERIFY(test::waitFor([&] { return server.requestsFor("/slow.iso") == 1; }));
    if (namedPartFiles) QVERIFY(test::waitFor([] { return filesInWeb().size() == 2; }));
    const std::optional<pid_t> capture = test::capturingProcess();
    QVERIFY(capture.has_value());
    QVERIFY(::kill(*capture, signal) == 0);

    QVERIFY(err.waitForDiagnostic());
    const std::vector<std::string> diagnostics = err.diagnostics();
    QCOMPARE(diagnostics.size(), std::size_t{1});
    QVERIFY2(diagnostics[0].starts_with("downweb: downloading: "), diagnostics[0].c_str());
    QVERIFY2(namesTheCrash(diagnostics[0], name.toUtf8().constData()), diagnostics[0].c_str());
    // The entries before it stay whole; its body is nowhere.
    QCOMPARE(filesInWeb(), std::vector<std::string>{"whole.css.css"});
    QCOMPARE(test::readFile("web/whole.css.css"), std::string("body of /whole.css"));
    QVERIFY(!w.log().contains(QString::fromUtf8(completionLine)));
    QCOMPARE(server.requestsFor("/after.gif"), 0);

    // The window takes the next press, which captures whole.
    test::LoopbackServer second([](const test::Request& request) {
      test::Response response;
      response.body = request.target == "/" ? "<a href=\"/next.css\">" : "next";
      return response;
    });
    w.press(second.origin());
    QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    QCOMPARE(filesInWeb(), std::vector<std::string>{"next.css.css"});
  }

  void aCrashDuringThePressFailsThePress() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server([](const test::Request&) { return test::silence(); });
    test::WindowUnderTest w;
    w.press("www.example.org");  // refused: the log has text the failure must clear
    QTRY_COMPARE(w.log(), QString::fromUtf8("请输入规范的网址"));
    test::StderrCapture err;
    w.press(server.origin());
    QVERIFY(test::waitFor([&] { return server.requests().size() == 1; }));
    const std::optional<pid_t> capture = test::capturingProcess();
    QVERIFY(capture.has_value());
    QVERIFY(::kill(*capture, SIGSEGV) == 0);

    QTRY_VERIFY_WITH_TIMEOUT(w.pressEnded(), 10000);
    QTRY_COMPARE(w.log(), QString());
    const std::vector<std::string> diagnostics = err.diagnostics();
    QCOMPARE(diagnostics.size(), std::size_t{1});
    QVERIFY2(diagnostics[0].starts_with("downweb: pressing 下载: "), diagnostics[0].c_str());
    QVERIFY2(namesTheCrash(diagnostics[0], "SIGSEGV"), diagnostics[0].c_str());
    QVERIFY(w.out.str().empty());
  }

  // A descriptor of the window's (one a library opened without close-on-exec)
  // never reaches a capture process, and the capturing one runs with no new
  // privileges under a seccomp filter.
  void theCaptureHoldsNothingOfTheWindows() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    std::ofstream("marker") << "the window's own file";
    const int inherited = ::open("marker", O_RDONLY);  // no O_CLOEXEC, on purpose
    QVERIFY(inherited >= 0);
    test::LoopbackServer server([](const test::Request&) { return test::silence(); });
    test::WindowUnderTest w;
    const std::optional<pid_t> ready = test::readyCaptureProcess();
    QVERIFY(ready.has_value());
    const std::string markerPath = (dir.path() / "marker").string();
    for (const auto& [number, target] : test::openDescriptors(*ready))
      QVERIFY2(target != markerPath, std::to_string(number).c_str());
    w.press(server.origin());
    QVERIFY(test::waitFor([&] { return server.requests().size() == 1; }));
    const std::optional<pid_t> capturing = test::capturingProcess();
    QVERIFY(capturing.has_value());
    QCOMPARE(*capturing, *ready);  // the press took the one kept ready
    for (const auto& [number, target] : test::openDescriptors(*capturing))
      QVERIFY2(target != markerPath, std::to_string(number).c_str());
    const std::string status = test::readFile("/proc/" + std::to_string(*capturing) + "/status");
    QVERIFY2(status.find("NoNewPrivs:\t1\n") != std::string::npos, status.c_str());
    QVERIFY2(status.find("Seccomp:\t2\n") != std::string::npos, status.c_str());
    ::close(inherited);
  }

  // A standard error nobody reads holds no press: the capture's diagnostics
  // join the window's own queue.
  void aStandardErrorNobodyReadsHoldsNoPress() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    std::string closedPort;
    {
      test::LoopbackServer closed([](const test::Request&) { return test::Response{}; });
      closedPort = closed.origin();
    }
    test::LoopbackServer server([](const test::Request& request) {
      test::Response response;
      response.body = request.target == "/" ? "<a href=\"/a.css\">" : "saved";
      return response;
    });
    test::WindowUnderTest w;
    test::FullStderr fullStderr;
    for (int failing = 1; failing <= 3; ++failing) {
      w.press(closedPort);
      QTRY_VERIFY_WITH_TIMEOUT(w.pressEnded(), 10000);
    }
    w.press(server.origin());
    QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    const std::string written = fullStderr.drain();
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = written.find("downweb: fetching ", at)) != std::string::npos; ++at)
      ++failures;
    QCOMPARE(failures, std::size_t{3});
  }

  // A reset stuck in the file system fails the press within seconds, and the
  // window takes input again; the next press empties "web" as usual.
  void aResetThatHangsFailsThePressWithinSeconds() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::WindowUnderTest w(true, {}, {"reset-hangs"});
    w.press("www.example.org");  // refused: the log has text the failure must clear
    QTRY_VERIFY_WITH_TIMEOUT(w.log() == QString::fromUtf8("请输入规范的网址"), 10000);
    std::ofstream("web/.downweb-part-stuck") << "part";
    test::StderrCapture err;
    const auto pressed = std::chrono::steady_clock::now();
    w.press("http://127.0.0.1:9/");
    QTRY_VERIFY_WITH_TIMEOUT(w.pressEnded(), 20000);
    const auto took = std::chrono::steady_clock::now() - pressed;
    QVERIFY(took >= 5s);
    QVERIFY(took < 7s);
    QTRY_COMPARE(w.log(), QString());
    const std::vector<std::string> diagnostics = err.diagnostics();
    QCOMPARE(diagnostics, std::vector<std::string>{
                              "downweb: emptying the folder web: the file system has not answered for 5 "
                              "seconds (a disk or a network file system that hangs); the press is given "
                              "up, and the emptying is left to end by itself"});
    QVERIFY(w.out.str().empty());
  }

  // The next press's process starts once a capture has ended, not beside it,
  // where its start would compete with the page and the download.
  void theNextProcessStartsOnceACaptureHasEnded() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::LoopbackServer server([](const test::Request&) {
      test::Response response;
      response.delay = std::chrono::milliseconds(500);
      return response;
    });
    test::WindowUnderTest w;
    const std::optional<pid_t> first = test::readyCaptureProcess();
    QVERIFY(first.has_value());
    w.press(server.origin());
    QVERIFY(test::waitFor([&] { return server.requests().size() == 1; }));
    QCOMPARE(test::captureProcesses(), std::vector<pid_t>{*first});
    QTRY_VERIFY_WITH_TIMEOUT(w.log().endsWith(QString::fromUtf8(completionLine)), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        test::readyCaptureProcess().has_value() && *test::readyCaptureProcess() != *first, 10000);
  }

  // A reader of standard output that is slow to read still gets every
  // press's whole line: though the first capture's download is long done,
  // and the second press ends that capture, before the reader reads.
  void aSlowReaderOfStandardOutputGetsEveryPressesWholeList() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    // 100,000 links that are all dropped: nothing to download, a list of
    // 400 KB, more than the pipes between it and the reader hold.
    test::LoopbackServer server([](const test::Request&) {
      test::Response response;
      for (int i = 0; i < 100000; ++i) response.body += "<a href=\"x\">";
      return response;
    });
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    const UniqueFd reading(ends[0]);
    const UniqueFd writing(ends[1]);
    LinkListWriter out(writing.get());
    ProgramWindow program(createMainWindow(), true, out);
    const MainWindowWidgets& widgets = program.widgets();
    widgets.windows->show();
    QVERIFY(QTest::qWaitForWindowExposed(widgets.windows));
    widgets.e_user->setText(QString::fromStdString(server.origin()));
    for (std::size_t press = 1; press <= 2; ++press) {
      QTRY_VERIFY(widgets.b_login->isEnabled());
      test::sendClick(test::centreOf(*widgets.b_login));
      QTRY_COMPARE(server.requests().size(), press);
      QTRY_VERIFY_WITH_TIMEOUT(widgets.t->toPlainText().endsWith(QString::fromUtf8(completionLine)), 10000);
    }
    QVERIFY(test::waitFor([] { return !test::capturingProcess().has_value(); }));

    std::string expected = "[";
    for (int i = 0; i < 100000; ++i) expected += i == 0 ? "''" : ", ''";
    expected += "]\n";
    expected += expected;
    // Read once the captures are gone, as a reader that was busy elsewhere.
    std::string lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{reading.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char piece[65536];
      const ssize_t got = ::read(reading.get(), piece, sizeof piece);
      if (got <= 0) break;
      lines.append(piece, static_cast<std::size_t>(got));
    }
    const bool whole = out.waitUntilWritten(std::chrono::seconds(1));
    QVERIFY(whole);
    QCOMPARE(lines.size(), expected.size());
    QVERIFY(lines == expected);
  }

  // The offline form has no press: a capture process started before the
  // window (as downweb starts one before the probe) is ended and reaped.
  void theOfflineFormEndsACaptureStartedAhead() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    std::optional<CaptureChild> ahead = startCaptureAhead();
    QVERIFY(ahead.has_value());
    const pid_t pid = ahead->pid;
    test::ListRecorder out;
    ProgramWindow offline(createMainWindow(), false, out, {}, {}, std::move(ahead));
    // Gone, not a zombie: nothing is left for the program's life.
    QVERIFY(test::waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  }

  // What the session offers a process to reach it by never gets to one.
  void theCaptureHasNoneOfTheSessionsAddresses() {
    const std::vector<std::pair<const char*, const char*>> session = {
        {"DISPLAY", ":7"},
        {"WAYLAND_DISPLAY", "wayland-7"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/7/bus"},
        {"SSH_AUTH_SOCK", "/tmp/ssh-agent.7"},
        {"XAUTHORITY", "/home/someone/.Xauthority"},
        {"GPG_AGENT_INFO", "/run/user/7/gnupg/S.gpg-agent"},
        {"XDG_RUNTIME_DIR", "/run/user/7"},
        {"HOME", "/home/someone"},
    };
    std::vector<std::pair<QByteArray, QByteArray>> saved;
    for (const auto& [name, value] : session) {
      saved.emplace_back(name, qgetenv(name));
      qputenv(name, value);
    }
    qputenv("LC_TIME", "C.UTF-8");
    qputenv("no_proxy", "*");
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    std::vector<std::string> environment;
    {
      test::WindowUnderTest w;
      // Read again while it comes up empty: under load the newest process
      // found may be an earlier window's, killed and on its way out.
      const bool read = test::waitFor([&] {
        const std::optional<pid_t> ready = test::readyCaptureProcess();
        if (ready) environment = test::environmentOf(*ready);
        return !environment.empty();
      });
      QVERIFY(read);
    }
    for (const auto& [name, value] : saved)
      value.isNull() ? qunsetenv(name.constData()) : qputenv(name.constData(), value);
    qunsetenv("LC_TIME");

    std::string all;
    for (const std::string& variable : environment) all += variable + " ";
    QVERIFY2(std::find(environment.begin(), environment.end(), "LC_TIME=C.UTF-8") != environment.end(),
             all.c_str());
    QVERIFY(std::find(environment.begin(), environment.end(), "no_proxy=*") != environment.end());
    for (const auto& [name, value] : session) {
      const std::string prefix = std::string(name) + "=";
      QVERIFY2(std::none_of(environment.begin(), environment.end(),
                            [&](const std::string& variable) { return variable.starts_with(prefix); }),
               name);
    }
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::CaptureProcessTest)
#include "capture_process_test.moc"
