#include "tests/support/test_tls.h"

#include "tests/support/files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace downweb::test {

namespace fs = std::filesystem;

namespace {

// Our own config, so the system one can't add or clash with extensions.
// P-256 keys: generating them is instant, unlike RSA.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no

[dn]
CN = downweb test

[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer

[self_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
)";

// Runs `openssl args...` without a shell (paths may hold any character),
// its output going to `log`; throws unless it exits with 0.
void runOpenssl(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> all{"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::system_error(err, std::generic_category(), "spawning openssl");

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream message;
    for (const auto& arg : all) message << arg << ' ';
    message << "failed:\n" << readFile(log);
    throw std::runtime_error(message.str());
  }
}

fs::path writeConfig(const fs::path& dir) {
  fs::path config = dir / "downweb-test-openssl.cnf";
  std::ofstream(config) << kConfig;
  return config;
}

const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TlsFiles makeTestCa(const fs::path& dir) {
  const fs::path config = writeConfig(dir);
  const fs::path log = dir / "openssl.log";
  const fs::path caCert = dir / "ca.pem", caKey = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  TlsFiles files{caCert.string(), (dir / "server.pem").string(), (dir / "server.key").string()};

  runOpenssl(
      concat({"req", "-config", config.string(), "-x509", "-days", "3650", "-subj", "/CN=downweb test CA",
              "-extensions", "ca_ext", "-keyout", caKey.string(), "-out", files.caCert},
             kNewKey),
      log);
  runOpenssl(concat({"req", "-config", config.string(), "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                     files.serverKey, "-out", csr.string()},
                    kNewKey),
             log);
  // A random, non-zero serial as a real CA would give; -CAcreateserial would
  // leave a serial file behind.
  std::random_device random;
  const std::uint64_t serial = ((std::uint64_t{random()} << 32) | random()) & 0x7fffffffffffffffULL;
  runOpenssl({"x509", "-req", "-in", csr.string(), "-CA", files.caCert, "-CAkey", caKey.string(),
              "-set_serial", std::to_string(serial | 1), "-days", "3650", "-extfile", config.string(),
              "-extensions", "server_ext", "-out", files.serverCert},
             log);
  return files;
}

TlsFiles makeSelfSignedCert(const fs::path& dir) {
  const fs::path config = writeConfig(dir);
  TlsFiles files{"", (dir / "selfsigned.pem").string(), (dir / "selfsigned.key").string()};
  runOpenssl(concat({"req", "-config", config.string(), "-x509", "-days", "3650", "-subj", "/CN=127.0.0.1",
                     "-extensions", "self_ext", "-keyout", files.serverKey, "-out", files.serverCert},
                    kNewKey),
             dir / "openssl.log");
  return files;
}

}  // namespace downweb::test
