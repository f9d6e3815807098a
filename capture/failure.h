#pragma once
// The one exception type of the core. Its message reads "<what failed>: <why>",
// so the outermost level can print "downweb: " + what() as the diagnostic.

#include <stdexcept>
#include <string>

namespace downweb {

class Failure : public std::runtime_error {
 public:
  Failure(const std::string& what, const std::string& why) : std::runtime_error(what + ": " + why) {}
};

// Raised when a running worker is told to stop; it is not a failure to report.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("stopped") {}
};

}  // namespace downweb
