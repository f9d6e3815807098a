#include "tests/e2e/nginx_server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/wait.h"

#ifndef DOWNWEB_NGINX
#define DOWNWEB_NGINX "/usr/sbin/nginx"
#endif

namespace downweb::test {

namespace fs = std::filesystem;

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
  ChildOptions options;
  options.arguments = {DOWNWEB_NGINX, "-p", prefix.string() + "/",          "-c",
                       conf.string(), "-e", (prefix / "error.log").string()};
  options.standardOutputFile = prefix / "nginx.out";
  options.standardErrorToOutput = true;
  options.diesWithTheTest = true;
  nginx_.emplace(options);

  // nginx writes its pid file only once it holds both ports, so a connection
  // after that reaches nginx and not whoever may have taken a port meanwhile.
  const bool listening = waitFor(
      [&] {
        if (nginx_->waitForExit(std::chrono::milliseconds(0))) return true;
        return readFile(pidFile).starts_with(std::to_string(nginx_->pid()) + "\n") &&
               acceptsConnections(httpPort_) && acceptsConnections(httpsPort_);
      },
      kStartBound);
  if (nginx_->waitForExit(std::chrono::milliseconds(0))) {
    nginx_.reset();
    const std::string log = diagnostics();
    if (log.find("Address already in use") != std::string::npos) return false;
    throw std::runtime_error("nginx exited at start-up:\n" + log);
  }
  if (!listening) throw std::runtime_error("nginx did not start listening in time:\n" + diagnostics());
  return true;
}

void NginxServer::stop() {
  if (!nginx_) return;
  // SIGTERM: fast shutdown, open keep-alive connections are dropped. One that
  // takes too long is killed as the child goes.
  nginx_->signal(SIGTERM);
  nginx_->waitForExit(kStopBound);
  nginx_.reset();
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
