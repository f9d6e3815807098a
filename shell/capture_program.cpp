/*
 * Spawns the capture program with a filtered environment and one end of a new socket pair, and
 * hands back its pid, a pidfd and the other end. startCaptureProcess sets up the descriptors as
 * spawn file actions, which the child carries out in order before the program runs.
 * startCaptureAhead goes the same way with the default program, but turns any exception into an
 * empty result.
 */
#include "shell/capture_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "capture/capture_process.h"
#include "capture/failure.h"
#include "capture/system_error.h"

extern char** environ;

namespace downweb {
namespace {

// Variables a capture process keeps, by name or by prefix: what the fetch,
// the resolver, the charset decoding and the sanitizers of a test build read.
constexpr std::array keptNames = {
    "LANG",         "LANGUAGE",      "TZ",           "http_proxy",   "https_proxy", "HTTPS_PROXY",
    "all_proxy",    "ALL_PROXY",     "no_proxy",     "NO_PROXY",     "LOCALDOMAIN", "RES_OPTIONS",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
};
constexpr std::string_view keptPrefix = "LC_";

// Compares the whole name before the equals sign: LANG=C is kept, LANGX=C is not, while LC_TIME=C
// passes by its prefix. An entry without an equals sign counts as a name in full.
bool kept(std::string_view variable) {
  const std::string_view name = variable.substr(0, variable.find('='));
  if (name.starts_with(keptPrefix)) return true;
  for (const std::string_view keptName : keptNames)
    if (name == keptName) return true;
  return false;
}

// posix_spawn's file actions, owned.
class SpawnActions {
 public:
  SpawnActions() {
    if (::posix_spawn_file_actions_init(&actions_) != 0)
      throw Failure("starting the capture process", "no memory");
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The null-terminated array of C strings that exec takes.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // These point into the strings themselves, so the vector must outlive the spawn and stay
  // unchanged until then.
  for (std::string& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string captureProgramBesideThisOne() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty path is how startCaptureProcess learns that the program can't be found.
  if (error) return {};
  return (self.parent_path() / DOWNWEB_CAPTURE_FROM_PROGRAM).lexically_normal().string();
}

std::optional<CaptureChild> startCaptureAhead() noexcept {
  try {
    return startCaptureProcess(CaptureProgram{});
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> captureEnvironment(char** environment) {
  std::vector<std::string> chosen;
  for (char** variable = environment; variable != nullptr && *variable != nullptr; ++variable)
    if (kept(*variable)) chosen.emplace_back(*variable);
  return chosen;
}

CaptureChild startCaptureProcess(const CaptureProgram& program) {
  const auto fail = [](int code) { return Failure("starting the capture process", systemError(code)); };
  if (program.path.empty())
    throw Failure("starting the capture process", "this program's own path is unknown");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw fail(errno);
  // Both ends are owned from here on, so a throw further down closes them.
  UniqueFd mine(ends[0]);
  UniqueFd theirs(ends[1]);
  // dup2 onto its own number would leave close-on-exec set.
  if (theirs.get() == captureChannelFd) {
    // Takes the lowest free number above the channel's: with the channel at 3, that is 4 or
    // higher. The dup2 below then has two different numbers and gives the child a copy without
    // close-on-exec.
    theirs = UniqueFd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, captureChannelFd + 1));
    if (!theirs) throw fail(errno);
  }

  SpawnActions actions;
  // The order matters: with their end at 7 and the channel at 3, 7 is first copied to 3, then
  // everything from 4 up is closed, 7 included. Closing first would leave nothing to copy.
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), captureChannelFd) != 0 ||
      // Nothing else of this process's: a descriptor opened without
      // close-on-exec (by a library, say) stays here.
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), captureChannelFd + 1) != 0)
    throw Failure("starting the capture process", "no memory");

  std::vector<std::string> arguments{program.path};
  arguments.insert(arguments.end(), program.arguments.begin(), program.arguments.end());
  std::vector<std::string> environment = captureEnvironment(environ);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);

  CaptureChild child;
  const int code =
      ::posix_spawn(&child.pid, program.path.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  // posix_spawn returns its error code, so errno is not consulted here.
  if (code != 0) throw fail(code);
  // A failure here is not fatal: the descriptor stays empty, and the slot then signals by pid.
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  child.socket = std::move(mine);
  return child;
}

}  // namespace downweb
