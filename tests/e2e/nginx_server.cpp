#include "tests/e2e/nginx_server.h"

#include "tests/support/files.h"
#include "tests/support/loopback_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef DOWNWEB_NGINX
#define DOWNWEB_NGINX "/usr/sbin/nginx"
#endif

namespace downweb::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStartAttempts = 5;
// nginx retries a busy port for 2.5 s before it gives up, so this must be longer.
constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(5);

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// Two distinct ports that were free a moment ago. Both are held at once, so
// the system can't hand out the same port twice.
std::pair<std::uint16_t, std::uint16_t> pickFreePorts() {
  const RefusingPort first;
  const RefusingPort second;
  return {first.port(), second.port()};
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx's own "user" directive would drop root to "nobody", who can't read
// our scratch folder; other users can't switch at all, so they need none.
std::string userDirective() {
  if (::geteuid() != 0) return "";
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return "";
  return std::string("user ") + user->pw_name + " " + grp->gr_name + ";";
}

// Started with fork rather than posix_spawn so that nginx dies with the test
// process even when that is killed by a time-out and can't run destructors.
pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string outputPath = output.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);  // no test socket or file may stay open in nginx
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

NginxServer::NginxServer(const fs::path& site, const fs::path& confTemplate) {
  if (::access(DOWNWEB_NGINX, X_OK) != 0)
    throw std::runtime_error(DOWNWEB_NGINX " is missing: install the Debian package nginx");
  site_ = dir_.path() / "site";
  fs::copy(site, site_, fs::copy_options::recursive);
  fs::create_directories(dir_.path() / "tmp");
  tls_ = makeTestCa(dir_.path());
  try {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      if (tryStart(confTemplate)) break;
      if (attempt + 1 == kStartAttempts)
        throw std::runtime_error("nginx found its ports taken " + std::to_string(kStartAttempts) + " times");
    }
    // The site's templates, now that the ports are known.
    std::vector<fs::path> templates;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(site_))
      if (entry.is_regular_file() && entry.path().extension() == ".in") templates.push_back(entry.path());
    const std::map<std::string, std::string> ports = {{"@HTTP_PORT@", std::to_string(httpPort_)},
                                                      {"@HTTPS_PORT@", std::to_string(httpsPort_)}};
    for (const fs::path& path : templates) {
      fs::path filled = path;
      filled.replace_extension();
      writeFile(filled, fill(readFile(path), ports));
      fs::remove(path);
    }
  } catch (...) {
    stop();
    throw;
  }
}

NginxServer::~NginxServer() { stop(); }

bool NginxServer::tryStart(const fs::path& confTemplate) {
  std::tie(httpPort_, httpsPort_) = pickFreePorts();
  const fs::path prefix = dir_.path();
  const fs::path conf = prefix / "nginx.conf";
  const fs::path pidFile = prefix / "nginx.pid";
  writeFile(conf, fill(readFile(confTemplate), {{"@PREFIX@", prefix.string()},
                                                {"@SITE@", site_.string()},
                                                {"@HTTP_PORT@", std::to_string(httpPort_)},
                                                {"@HTTPS_PORT@", std::to_string(httpsPort_)},
                                                {"@CERT@", tls_.serverCert},
                                                {"@KEY@", tls_.serverKey},
                                                {"@USER_DIRECTIVE@", userDirective()}}));
  fs::remove(pidFile);
  fs::remove(prefix / "error.log");
  pid_ = spawn({DOWNWEB_NGINX, "-p", prefix.string() + "/", "-c", conf.string(), "-e",
                (prefix / "error.log").string()},
               prefix / "nginx.out");

  // nginx writes its pid file only once it holds both ports, so a connection
  // after that reaches nginx and not whoever may have taken a port meanwhile.
  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = diagnostics();
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at start-up:\n" + log);
    }
    if (readFile(pidFile).starts_with(std::to_string(pid_) + "\n") && acceptsConnections(httpPort_) &&
        acceptsConnections(httpsPort_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nginx did not start listening in time:\n" + diagnostics());
}

void NginxServer::stop() {
  if (pid_ <= 0) return;
  // SIGTERM: fast shutdown, open keep-alive connections are dropped.
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopBound;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string NginxServer::httpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

std::string NginxServer::httpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + std::string(path);
}

std::string NginxServer::accessLog() const { return readFile(dir_.path() / "access.log"); }

std::string NginxServer::diagnostics() const {
  return readFile(dir_.path() / "error.log") + readFile(dir_.path() / "nginx.out");
}

}  // namespace downweb::test
