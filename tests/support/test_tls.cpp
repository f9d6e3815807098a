/*
 * Makes throwaway certificates and keys for TLS tests by running the openssl program in a folder
 * the caller gives. The config written there supplies the extensions, and a certificate is signed
 * either by the test CA or with its own key. makeOtherHostCert() writes neither config nor CA: it
 * uses those makeTestCa() left in the same folder, so it must come second. The functions return
 * file paths, and a failing openssl run ends them with an exception that carries its log.
 */
#include "tests/support/test_tls.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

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

[other_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example.test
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
  ChildOptions options;
  options.arguments = {programOnPath("openssl").string()};
  options.arguments.insert(options.arguments.end(), args.begin(), args.end());
  options.standardOutputFile = log;
  options.standardErrorToOutput = true;
  ChildProcess openssl(options);
  // No status means the time ran out. A status must still show a normal exit with code 0, so death
  // by a signal counts as a failure as well.
  const std::optional<int> status = openssl.waitForExit(std::chrono::minutes(1));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::ostringstream message;
    for (const auto& arg : options.arguments) message << arg << ' ';
    message << (status ? "failed:\n" : "did not end within a minute:\n") << readFile(log);
    throw std::runtime_error(message.str());
  }
}

fs::path writeConfig(const fs::path& dir) {
  fs::path config = dir / "downweb-test-openssl.cnf";
  // The unnamed stream is closed at the end of this statement, so the config is fully written
  // before openssl opens it.
  std::ofstream(config) << kConfig;
  return config;
}

// -noenc stores the private key without a passphrase, so nothing that loads it has to ask for one.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Signs `csr` with the test CA in `dir`, with the extensions of `section`.
void signWithTestCa(const fs::path& dir, const fs::path& csr, const std::string& section,
                    const std::string& out) {
  // A random, non-zero serial as a real CA would give; -CAcreateserial would
  // leave a serial file behind.
  std::random_device random;
  // Two 32-bit draws fill 64 bits, and the mask clears the top one, so the serial fits a positive
  // signed 64-bit number. The | 1 below rules out zero: 0 becomes 1, 6 becomes 7, and 7 stays 7.
  const std::uint64_t serial = ((std::uint64_t{random()} << 32) | random()) & 0x7fffffffffffffffULL;
  // By default, x509 -req takes no extensions from the request, so the section passed here is what
  // gives the certificate its host names and usages.
  runOpenssl({"x509", "-req", "-in", csr.string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
              (dir / "ca.key").string(), "-set_serial", std::to_string(serial | 1), "-days", "3650",
              "-extfile", (dir / "downweb-test-openssl.cnf").string(), "-extensions", section, "-out", out},
             dir / "openssl.log");
}

}  // namespace

TlsFiles makeTestCa(const fs::path& dir) {
  const fs::path config = writeConfig(dir);
  const fs::path log = dir / "openssl.log";
  // The CA key is not among the returned paths; signWithTestCa() finds it and the CA certificate
  // by these fixed names.
  const fs::path caCert = dir / "ca.pem", caKey = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  TlsFiles files{caCert.string(), (dir / "server.pem").string(), (dir / "server.key").string()};

  // The CA has to exist before the server's request can be signed. With -x509, req writes a
  // self-signed certificate instead of a request.
  runOpenssl(
      concat({"req", "-config", config.string(), "-x509", "-days", "3650", "-subj", "/CN=downweb test CA",
              "-extensions", "ca_ext", "-keyout", caKey.string(), "-out", files.caCert},
             kNewKey),
      log);
  // Without -x509 this yields only a key and a request; lifetime and extensions are set when the
  // CA signs it.
  runOpenssl(concat({"req", "-config", config.string(), "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                     files.serverKey, "-out", csr.string()},
                    kNewKey),
             log);
  signWithTestCa(dir, csr, "server_ext", files.serverCert);
  return files;
}

// The same CA signs this certificate, but it names only other.example.test. A client that trusts
// the CA thus accepts the chain and fails on the host name when it connects to 127.0.0.1.
TlsFiles makeOtherHostCert(const fs::path& dir) {
  const fs::path csr = dir / "other.csr";
  TlsFiles files{(dir / "ca.pem").string(), (dir / "other.pem").string(), (dir / "other.key").string()};
  runOpenssl(concat({"req", "-config", (dir / "downweb-test-openssl.cnf").string(), "-new", "-subj",
                     "/CN=other.example.test", "-keyout", files.serverKey, "-out", csr.string()},
                    kNewKey),
             dir / "openssl.log");
  signWithTestCa(dir, csr, "other_ext", files.serverCert);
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
