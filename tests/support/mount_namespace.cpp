/*
 * Forks a child that enters its own namespaces, runs a callback there and sends the resulting
 * string back through a pipe. The first byte tells the parent whether the rest is a result or the
 * reason no namespace could be had. The mount helpers return an empty string on success, so a
 * callback can pass their message on as its own result.
 */
#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

namespace downweb::test {
namespace {

// Marks the child's answer: a result, or why no namespace could be had.
constexpr char resultMark = 'R';
constexpr char refusedMark = 'N';

bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The kernel judges the text when it is written, so the flush brings a refusal into the stream's
  // state before that is tested.
  file.flush();
  return static_cast<bool>(file);
}

// In the child: the namespace, mapped to the caller's own user so files can
// be made, with mounts private so nothing reaches the machine's.
std::string enterNamespace() {
  // Read before unshare: until the maps are written, the new user namespace reports overflow ids
  // instead of the caller's.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return std::string("no user and mount namespace: ") + std::strerror(errno);
  // An unprivileged process may write gid_map only after setgroups is denied. A map line holds the
  // inside id, the outside id and a count: for uid 1000, "0 1000 1" makes the caller root inside
  // and maps no other user.
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "the namespace's user map could not be written";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts could not be made private: ") + std::strerror(errno);
  return "";
}

void writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0 && errno != EINTR) return;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::optional<std::string> runInMountNamespace(const std::function<std::string()>& body,
                                               std::string& whyNot) {
  int channel[2];
  // Close-on-exec keeps programs started by the body from holding the write end open, which would
  // delay the parent's end of file.
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    whyNot = "no pipe";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    std::string answer;
    if (const std::string refused = enterNamespace(); !refused.empty()) {
      answer = refusedMark + refused;
    } else {
      try {
        answer = resultMark + body();
      } catch (const std::exception& failure) {
        answer = resultMark + std::string("threw: ") + failure.what();
      } catch (...) {
        answer = resultMark + std::string("threw");
      }
    }
    // The _exit that follows skips exit handlers and stdio buffers inherited from the parent,
    // which would otherwise run or be flushed in both processes.
    writeWhole(channel[1], answer);
    ::_exit(0);
  }
  ::close(channel[1]);
  if (pid < 0) {
    ::close(channel[0]);
    return "no child process: " + std::string(std::strerror(errno));
  }
  std::string answer;
  char buffer[4096];
  // Reads to end of file before waiting for the child: one whose answer overfills the pipe blocks
  // in write until somebody reads. The end comes only because the parent has closed its own write
  // end.
  for (;;) {
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Even an empty result carries its mark, so no bytes at all means the child ended without
  // delivering an answer.
  if (answer.empty()) return "the child process gave no answer";
  if (answer[0] == refusedMark) {
    whyNot = answer.substr(1);
    return std::nullopt;
  }
  return answer.substr(1);
}

std::string bindMount(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) return "";
  return "bind mount of " + from + " on " + to + ": " + std::strerror(errno);
}

std::string mountTmpfs(const std::string& at) {
  if (::mount("downweb-test", at.c_str(), "tmpfs", 0, nullptr) == 0) return "";
  return "tmpfs on " + at + ": " + std::strerror(errno);
}

}  // namespace downweb::test
