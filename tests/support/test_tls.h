#pragma once
// Throwaway certificates for HTTPS tests, made with the `openssl` command-line
// tool so that tests never depend on anything outside their own folder.

#include <filesystem>
#include <string>

namespace downweb::test {

struct TlsFiles {
  std::string caCert;      // PEM; empty when no CA vouches for serverCert
  std::string serverCert;  // PEM
  std::string serverKey;   // PEM, unencrypted
};

// Writes into `dir` a test CA (ca.pem, ca.key) and a server certificate
// (server.pem, server.key) it signed, valid for 127.0.0.1 and localhost.
// Throws std::runtime_error with the tool's output when a step fails.
TlsFiles makeTestCa(const std::filesystem::path& dir);

// After makeTestCa(dir): writes into `dir` a certificate that the test CA
// signed for another host only (other.example.test, not 127.0.0.1 or
// localhost), with its key (other.pem, other.key); caCert is the CA's.
TlsFiles makeOtherHostCert(const std::filesystem::path& dir);

// Writes into `dir` a self-signed certificate for 127.0.0.1 and localhost
// (selfsigned.pem, selfsigned.key) that no CA vouches for, so verification
// must reject it. caCert is left empty. Can share a folder with makeTestCa.
TlsFiles makeSelfSignedCert(const std::filesystem::path& dir);

}  // namespace downweb::test
