/*
 * Carries frames over a socket: an eight-byte header, then the payload, with descriptors as
 * ancillary data. The writer sends a frame whole under its mutex, looping over partial sends. The
 * reader pulls pieces of up to 64 KiB into a buffer and cuts frames out of it, while received
 * descriptors queue separately until takePassed hands them out in order of arrival. A frame's kind
 * therefore has to tell its receiver how many descriptors to take, or later frames would get the
 * wrong ones.
 */
#include "capture/capture_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/failure.h"
#include "capture/system_error.h"

namespace downweb {
namespace {

constexpr std::size_t headerBytes = 8;
constexpr std::size_t readPieceBytes = std::size_t{64} * 1024;
constexpr std::size_t maxWaitingDescriptors = 2 * FrameWriter::maxPassed;

// sendmsg until everything has gone, the descriptor with the first bytes.
bool sendAll(int fd, const char* header, std::string_view payload,
             std::initializer_list<int> passed) noexcept {
  iovec pieces[2] = {{const_cast<char*>(header), headerBytes},
                     {const_cast<char*>(payload.data()), payload.size()}};
  iovec* next = pieces;
  int count = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FrameWriter::maxPassed)] = {};
  bool withDescriptor = passed.size() > 0;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    if (withDescriptor) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * passed.size());
      cmsghdr* part = CMSG_FIRSTHDR(&message);
      part->cmsg_level = SOL_SOCKET;
      part->cmsg_type = SCM_RIGHTS;
      part->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
      std::memcpy(CMSG_DATA(part), passed.begin(), sizeof(int) * passed.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Cleared after the first successful send, however short, or the rest of the frame would pass
    // the descriptors again.
    withDescriptor = false;
    auto left = static_cast<std::size_t>(sent);
    // Steps over what was sent: with a 100-byte payload and 50 bytes gone, the header takes 8, and
    // the payload resumes at byte 42 with 58 left.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool FrameWriter::send(FrameKind kind, std::string_view payload, std::initializer_list<int> passed) noexcept {
  // Refused before a byte is written, so the stream stays in step; the control buffer in sendAll
  // has room for maxPassed descriptors only.
  if (payload.size() > maxFrameBytes || passed.size() > maxPassed) return false;
  char header[headerBytes];
  const auto kindValue = static_cast<std::uint32_t>(kind);
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::memcpy(header, &kindValue, 4);
  std::memcpy(header + 4, &length, 4);
  // Held until the whole frame is out, since a partial send would otherwise let another thread's
  // frame land in the middle.
  std::lock_guard lock(mutex_);
  return sendAll(fd_, header, payload, passed);
}

bool FrameReader::fill() {
  // Both callers come here only once all buffered bytes are consumed, so this erase moves nothing.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t had = buffer_.size();
  buffer_.resize(had + readPieceBytes);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FrameWriter::maxPassed)];
  for (;;) {
    iovec piece{buffer_.data() + had, readPieceBytes};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      // Drops the space added for this read, which would otherwise count as received bytes.
      buffer_.resize(had);
      throw Failure("reading from the capture process", systemError(code));
    }
    buffer_.resize(had + static_cast<std::size_t>(got));
    // A frame sends at most maxPassed descriptors; anything beyond what may
    // wait is closed here, not leaked.
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
        // Owned at once, so a descriptor that isn't queued is closed at the end of this pass.
        UniqueFd owned(received);
        if (passed_.size() < maxWaitingDescriptors) passed_.push_back(std::move(owned));
      }
    }
    return got > 0;
  }
}

// May return false with part of `out` already filled and consumed; next() treats that as a cut
// frame.
bool FrameReader::take(char* out, std::size_t count) {
  while (count > 0) {
    if (start_ == buffer_.size() && !fill()) return false;
    const std::size_t piece = std::min(count, buffer_.size() - start_);
    std::memcpy(out, buffer_.data() + start_, piece);
    start_ += piece;
    out += piece;
    count -= piece;
  }
  return true;
}

bool FrameReader::next(Frame& frame) {
  char header[headerBytes];
  // Ending here, between frames, is a normal end of the stream; once a header byte has arrived, an
  // end is an error.
  if (start_ == buffer_.size() && !fill()) return false;
  if (!take(header, headerBytes)) throw Failure("reading from the capture process", "a frame was cut short");
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
  std::memcpy(&kind, header, 4);
  std::memcpy(&length, header + 4, 4);
  // Checked before the resize, so a bad length can't demand up to 4 GiB of memory.
  if (length > maxFrameBytes) throw Failure("reading from the capture process", "a frame is too large");
  // Not checked against the known kinds: an unknown number reaches the caller as it is.
  frame.kind = static_cast<FrameKind>(kind);
  frame.payload.resize(length);
  if (!take(frame.payload.data(), length))
    throw Failure("reading from the capture process", "a frame was cut short");
  return true;
}

}  // namespace downweb

namespace downweb {

UniqueFd FrameReader::takePassed() {
  if (passed_.empty()) return UniqueFd();
  UniqueFd front = std::move(passed_.front());
  passed_.pop_front();
  return front;
}

}  // namespace downweb
