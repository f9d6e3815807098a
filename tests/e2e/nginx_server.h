#pragma once
// A real nginx on 127.0.0.1 for end-to-end tests: it serves a copy of a site
// folder over HTTP and HTTPS (with a test CA made at start-up) on free ports,
// runs as the current user with everything it writes inside its own scratch
// folder, and is stopped when the object goes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace downweb::test {

class NginxServer {
 public:
  // Copies `site` and serves the copy with the configuration `confTemplate`,
  // whose @PREFIX@, @SITE@, @HTTP_PORT@, @HTTPS_PORT@, @CERT@, @KEY@ and
  // @USER_DIRECTIVE@ are filled in. Every "<name>.in" in the copy becomes
  // "<name>" with @HTTP_PORT@ and @HTTPS_PORT@ filled in, since the ports are
  // only known once nginx listens. Throws std::runtime_error (with nginx's
  // log) when nginx won't start.
  NginxServer(const std::filesystem::path& site, const std::filesystem::path& confTemplate);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t httpPort() const { return httpPort_; }
  std::uint16_t httpsPort() const { return httpsPort_; }
  std::string httpUrl(std::string_view path) const;   // "http://127.0.0.1:PORT" + path
  std::string httpsUrl(std::string_view path) const;  // "https://127.0.0.1:PORT" + path

  // The folder nginx serves; files added to it are served at once.
  const std::filesystem::path& siteRoot() const { return site_; }
  // The CA that vouches for the HTTPS certificate.
  const std::string& caFile() const { return tls_.caCert; }
  // One line per request served so far.
  std::string accessLog() const;

 private:
  // False when a port was taken between picking and binding: pick again.
  bool tryStart(const std::filesystem::path& confTemplate);
  void stop();
  std::string diagnostics() const;

  TempDir dir_{"downweb-nginx"};
  std::filesystem::path site_;
  TlsFiles tls_;
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  std::optional<ChildProcess> nginx_;
};

}  // namespace downweb::test
