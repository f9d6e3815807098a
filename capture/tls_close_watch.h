#pragma once
// Whether a TLS connection ended with the server's close_notify alert or was
// merely closed. libcurl reports both as a clean end, but only the alert says
// that a body delimited by the end of the connection is whole; a connection
// closed without it may have been cut by anyone on the path.

#include <curl/curl.h>

namespace downweb {

class TlsCloseWatch {
 public:
  // Watches every TLS connection `easy` makes from now on. The watch must
  // outlive the handle and its connections.
  void install(CURL* easy);
  // Forget what was seen; call it before each transfer.
  void reset() { closeNotified_ = false; }
  // Whether the last TLS record received since reset() was close_notify.
  bool closeNotified() const { return closeNotified_; }

 private:
  struct Callbacks;  // libcurl's and OpenSSL's, in the source file
  bool closeNotified_ = false;
};

}  // namespace downweb
