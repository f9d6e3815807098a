/*
 * Turns a press request into bytes and back, so that it can pass between two processes. The layout
 * is five 8-byte numbers, then two texts, each behind its own 8-byte length. It carries no field
 * names, so the encoder and the decoder must list the fields in the same order. Numbers keep the
 * machine's own byte order, which serves because both ends run on one machine.
 */
#include "capture/capture_request.h"

#include <cstdint>
#include <cstring>

namespace downweb {
namespace {

void putNumber(std::string& out, std::uint64_t value) {
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  out.append(bytes, 8);
}

void putText(std::string& out, std::string_view text) {
  putNumber(out, text.size());
  out.append(text);
}

// Reads fields off the front of the request's bytes.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  bool number(std::uint64_t& value) {
    if (rest_.size() < 8) return false;
    std::memcpy(&value, rest_.data(), 8);
    rest_.remove_prefix(8);
    return true;
  }
  bool text(std::string& value) {
    std::uint64_t length = 0;
    // Comparing with what is left, not adding to a position, keeps a huge length from overflowing:
    // with 3 bytes left, 4 and 2^64-1 both fail.
    if (!number(length) || length > rest_.size()) return false;
    value.assign(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string encodePressRequest(const PressRequest& request) {
  std::string out;
  const FetchOptions& options = request.fetchOptions;
  putNumber(out, request.afterEarlierCapture ? 1 : 0);
  putNumber(out, static_cast<std::uint64_t>(options.connectTimeoutSeconds));
  putNumber(out, static_cast<std::uint64_t>(options.stallSeconds));
  putNumber(out, static_cast<std::uint64_t>(options.pageTimeoutSeconds));
  putNumber(out, options.maxPageBytes);
  putText(out, options.extraCaFile);
  putText(out, request.name);
  return out;
}

std::optional<PressRequest> decodePressRequest(std::string_view bytes) {
  Fields fields(bytes);
  PressRequest request;
  FetchOptions& options = request.fetchOptions;
  std::uint64_t after = 0, connect = 0, stall = 0, page = 0, maxPage = 0;
  // The reads run left to right and stop at the first field cut short. Leftover bytes refuse the
  // request too, as does a flag other than 0 or 1.
  if (!fields.number(after) || !fields.number(connect) || !fields.number(stall) || !fields.number(page) ||
      !fields.number(maxPage) || !fields.text(options.extraCaFile) || !fields.text(request.name) ||
      !fields.done() || after > 1)
    return std::nullopt;
  request.afterEarlierCapture = after == 1;
  options.connectTimeoutSeconds = static_cast<long>(connect);
  options.stallSeconds = static_cast<long>(stall);
  options.pageTimeoutSeconds = static_cast<long>(page);
  options.maxPageBytes = maxPage;
  return request;
}

}  // namespace downweb
