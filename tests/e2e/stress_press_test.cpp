// Fifty presses through the button in quick succession while slow downloads
// run: a new press must stop the running worker before anything else, so the
// server never sees two downloads at once, and the last press's capture ends
// whole, with nothing of an earlier one in the log or in "web".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/download_worker.h"
#include "tests/e2e/window_under_test.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {

namespace fs = std::filesystem;

namespace {

// An HTTP/1.1 server on 127.0.0.1 that knows how many requests it is
// answering at once. A request counts from its arrival until its answer goes
// out or its client hangs up; a client that hung up before a later request
// arrived is not counted against it, however late its thread notices.
class InFlightServer {
 public:
  // The body for a target; `slow` ones are answered only after `delay`.
  using Handler = std::function<std::string(const std::string& target)>;

  InFlightServer(Handler handler, std::function<bool(const std::string&)> slow,
                 std::chrono::milliseconds delay)
      : handler_(std::move(handler)), slow_(std::move(slow)), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || stop_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~InFlightServer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : connections_) thread.join();
    ::close(listener_);
    ::close(stop_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int maxInFlight() const { return maxInFlight_.load(); }
  int abandoned() const { return abandoned_.load(); }  // slow answers whose client hung up first
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool hungUp(int fd, int waitMs) {
    pollfd wait{fd, POLLRDHUP, 0};
    return ::poll(&wait, 1, waitMs) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void arrive(int fd) {
    std::lock_guard lock(mutex_);
    ++requests_;
    int concurrent = 1;
    // The other client may have closed just before sending this request;
    // on loopback its hang-up is visible within a moment.
    for (int other : inFlight_)
      if (!hungUp(other, 200)) ++concurrent;
    if (concurrent > maxInFlight_) maxInFlight_ = concurrent;
    inFlight_.insert(fd);
  }

  void leave(int fd, bool close) {
    {
      std::lock_guard lock(mutex_);
      inFlight_.erase(fd);
      if (!close) return;
      open_.erase(fd);
    }
    ::close(fd);
  }

  void serve(int fd) {
    std::string buffer;
    char block[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        ::poll(waits, 2, -1);
        const ssize_t got = waits[1].revents != 0 ? 0 : ::recv(fd, block, sizeof block, 0);
        if (got <= 0) return leave(fd, true);
        buffer.append(block, std::size_t(got));
      }
      const std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.erase(0, end + 4);
      const std::size_t from = line.find(' ') + 1;
      const std::string target = line.substr(from, line.find(' ', from) - from);

      arrive(fd);
      if (slow_(target)) {
        const auto until = std::chrono::steady_clock::now() + delay_;
        while (std::chrono::steady_clock::now() < until) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          if (hungUp(fd, int(left.count()) + 1)) {
            ++abandoned_;
            return leave(fd, true);
          }
        }
      }
      const std::string body = handler_(target);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      // Done before sending: once the client has the answer it may go on at
      // once, before this thread would get round to it.
      leave(fd, false);
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
        return leave(fd, true);
    }
  }

  Handler handler_;
  std::function<bool(const std::string&)> slow_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_, inFlight_;
  std::list<std::thread> connections_;
  std::atomic<int> maxInFlight_{0}, abandoned_{0}, requests_{0};
};

const std::vector<std::string> files = {"a.css", "slow1.js", "b.css", "slow2.txt", "c.css"};

// "/page/N" links every file root-relatively; "/page/N/<file>" is that file.
std::string answerFor(const std::string& target) {
  const std::size_t slash = target.find('/', 6);
  if (slash == std::string::npos) {
    std::string page;
    for (const std::string& file : files) page += "<a href=\"/" + file + "\">" + file + "</a>\n";
    return page;
  }
  return "press " + target.substr(6, slash - 6) + ": " + target.substr(slash + 1);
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
    InFlightServer server(
        answerFor, [](const std::string&) { return true; }, std::chrono::milliseconds(300));
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    fs::create_directory("web");
    const LogWrites quiet{[](const std::string&) {}, [](const std::string&) {}, [] {}};

    WorkerSlot first, second;
    first.start(std::make_shared<const LinkList>(LinkList{server.url("/page/1/slow.css")}), quiet, {},
                openOutputFolder("web"));
    QVERIFY(test::waitFor([&] { return server.requests() == 1; }));
    first.stop();
    second.start(std::make_shared<const LinkList>(LinkList{server.url("/page/2/slow.css")}), quiet, {},
                 openOutputFolder("web"));
    QVERIFY(second.waitUntilIdle(std::chrono::seconds(5)));
    QCOMPARE(server.maxInFlight(), 1);
    QVERIFY(test::waitFor([&] { return server.abandoned() == 1; }));

    WorkerSlot third;
    first.start(std::make_shared<const LinkList>(LinkList{server.url("/page/3/slow.css")}), quiet, {},
                openOutputFolder("web"));
    third.start(std::make_shared<const LinkList>(LinkList{server.url("/page/4/slow.css")}), quiet, {},
                openOutputFolder("web"));
    QVERIFY(first.waitUntilIdle(std::chrono::seconds(5)) && third.waitUntilIdle(std::chrono::seconds(5)));
    QCOMPARE(server.maxInFlight(), 2);
  }

  void rapidPressesNeverRunTwoDownloadsAtOnce() {
    constexpr int presses = 50;
    const int pausesMs[] = {0, 3, 10, 25, 60};  // cut in at different stages, now and then none
    InFlightServer server(
        answerFor, [](const std::string& target) { return target.find("/slow") != std::string::npos; },
        std::chrono::milliseconds(20));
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
    QVERIFY(w.workers.waitUntilIdle(std::chrono::seconds(5)));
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
