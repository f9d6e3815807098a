#include "capture/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "capture/failure.h"
#include "capture/system_error.h"
#include "capture/unique_fd.h"

namespace downweb {
namespace {

// Landlock's interface, written out here: the system's <linux/landlock.h>
// stops at ABI 2 and its ruleset has no network or scope fields.
constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int rulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;  // ABI 4
  std::uint64_t scoped = 0;            // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

constexpr std::uint64_t fsExecute = 1ULL << 0;
constexpr std::uint64_t fsWriteFile = 1ULL << 1;
constexpr std::uint64_t fsReadFile = 1ULL << 2;
constexpr std::uint64_t fsReadDir = 1ULL << 3;
constexpr std::uint64_t fsRemoveDir = 1ULL << 4;
constexpr std::uint64_t fsRemoveFile = 1ULL << 5;
constexpr std::uint64_t fsMakeDir = 1ULL << 7;
constexpr std::uint64_t fsMakeReg = 1ULL << 8;
constexpr std::uint64_t fsMakeSym = 1ULL << 12;               // the last right of ABI 1
constexpr std::uint64_t fsRefer = 1ULL << 13;                 // ABI 2
constexpr std::uint64_t fsTruncate = 1ULL << 14;              // ABI 3
constexpr std::uint64_t fsIoctlDev = 1ULL << 15;              // ABI 5
constexpr std::uint64_t netBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scopeSignal = 1ULL << 1;              // ABI 6

// The newest ABI whose rights this file knows; a newer kernel is asked for
// no more than these.
constexpr int newestKnownAbi = 6;

// The rights a rule on a file, not a folder, may carry.
constexpr std::uint64_t fileRights = fsExecute | fsWriteFile | fsReadFile | fsTruncate | fsIoctlDev;

constexpr std::uint64_t readOnly = fsReadFile | fsReadDir;

// Everything a capture does in `web`: its files made, written, truncated,
// named and removed, the folder listed, folders removed and moved within it
// (a move is a removal at the old place and a making at the new one, and a
// move between folders needs REFER). No links, devices, pipes or sockets,
// no running anything.
constexpr std::uint64_t webRights = fsReadFile | fsReadDir | fsWriteFile | fsTruncate | fsMakeReg |
                                    fsRemoveFile | fsMakeDir | fsRemoveDir | fsRefer;

std::uint64_t fsRightsOf(int abi) {
  std::uint64_t rights = (fsMakeSym << 1) - 1;
  if (abi >= 2) rights |= fsRefer;
  if (abi >= 3) rights |= fsTruncate;
  if (abi >= 5) rights |= fsIoctlDev;
  return rights;
}

// What the libraries of a capture read after start-up, and nothing else: the
// shared libraries that glibc's name service and iconv load (dlopen maps them
// executable, which Landlock's EXECUTE right doesn't cover: that is execve
// alone), the CA store, the resolver's files. A missing one is skipped.
constexpr std::string_view systemReadable[] = {
    "/usr",  // libraries, gconv modules, locales, /usr/share/ca-certificates, /usr/lib/ssl
    "/lib",
    "/lib64",
    "/lib32",
    "/libx32",  // on a system whose /usr isn't merged
    "/etc/ld.so.cache",
    "/etc/ssl",
    "/etc/ca-certificates",
    "/etc/ca-certificates.conf",
    "/etc/hosts",
    "/etc/resolv.conf",
    "/etc/nsswitch.conf",
    "/etc/host.conf",
    "/etc/gai.conf",
    "/etc/services",
    "/dev/urandom",
#ifdef DOWNWEB_SANITIZER_BUILD
    // LeakSanitizer lists the process's threads and reads its maps at exit
    // (/proc/self), and a report is symbolized from the executable file
    // itself (/proc/self/exe names it); the external symbolizer can't start,
    // execve staying refused.
    "/proc/self",
    "/proc/self/exe",
#endif
};

long landlockCreateRuleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Lets `rights` (as far as the ruleset handles them) beneath what `fd` names.
int allowBeneath(int ruleset, int fd, std::uint64_t rights) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) rights &= fileRights;
  const PathBeneathAttr attr{rights, fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &attr, 0) != 0) return errno;
  return 0;
}

// Follows links: /etc/resolv.conf often names a file that a resolver
// manager keeps elsewhere, and the rule must be on that file.
void allowPath(int ruleset, const std::string& path, std::uint64_t rights) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd) allowBeneath(ruleset, fd.get(), rights);
}

// The folder of the file that /etc/resolv.conf links to, when it does: its
// manager (systemd-resolved, resolvconf, NetworkManager) replaces the file
// by renaming a new one into that folder, which a rule on the old file
// wouldn't cover.
void allowResolverFolder(int ruleset, std::uint64_t rights) {
  struct stat status {};
  if (::lstat("/etc/resolv.conf", &status) != 0 || !S_ISLNK(status.st_mode)) return;
  std::unique_ptr<char, decltype(&std::free)> target(::realpath("/etc/resolv.conf", nullptr), &std::free);
  if (!target) return;
  const std::string_view file(target.get());
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return;
  const std::string folder(file.substr(0, slash));
  if (folder == "/etc") return;
  allowPath(ruleset, folder, rights);
}

struct LandlockOutcome {
  int abi = 0;
  int missing = 0;
};

LandlockOutcome applyLandlock(const ConfinementRules& rules) {
  const long kernelAbi = landlockCreateRuleset(nullptr, 0, createRulesetVersion);
  // ENOSYS: a kernel without it; EOPNOTSUPP: built in but not enabled.
  if (kernelAbi < 1) return {0, kernelAbi < 0 ? errno : EOPNOTSUPP};
  int abi = static_cast<int>(kernelAbi);
  if (rules.landlockAbiCap > 0) abi = std::min(abi, rules.landlockAbiCap);
  const int rightsAbi = std::min(abi, newestKnownAbi);

  RulesetAttr attr;
  attr.handledAccessFs = fsRightsOf(rightsAbi);
  std::size_t size = offsetof(RulesetAttr, handledAccessNet);
  if (rightsAbi >= 4) {
    // Binding is refused, connecting left alone: a capture connects to any
    // server on any port and never listens.
    attr.handledAccessNet = netBindTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (rightsAbi >= 6) {
    attr.scoped = scopeAbstractUnixSocket | scopeSignal;
    size = sizeof attr;
  }
  const UniqueFd ruleset(static_cast<int>(landlockCreateRuleset(&attr, size, 0)));
  if (!ruleset) return {0, errno};
  const std::uint64_t handled = attr.handledAccessFs;

  for (const std::string_view path : systemReadable)
    allowPath(ruleset.get(), std::string(path), readOnly & handled);
  allowResolverFolder(ruleset.get(), readOnly & handled);
  allowPath(ruleset.get(), "/dev/null", (fsReadFile | fsWriteFile) & handled);
  for (const std::string& path : rules.readableFiles) allowPath(ruleset.get(), path, fsReadFile & handled);
  // Without this rule the capture could write nothing: a caller's mistake,
  // not a kernel's want.
  if (const int code = allowBeneath(ruleset.get(), rules.webFd, webRights & handled); code != 0)
    throw Failure("confining the capture to its output folder", systemError(code));

  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return {0, errno};
  return {abi, 0};
}

struct SeccompRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using SeccompFilter = std::unique_ptr<void, SeccompRelease>;

constexpr scmp_arg_cmp maskedEquals(unsigned argument, std::uint64_t mask, std::uint64_t value) {
  return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, mask, value};
}

// int arguments: the kernel reads their low 32 bits, so must the filter.
constexpr std::uint64_t intBits = 0xffffffffU;
constexpr std::uint64_t socketTypeBits = 0xf;  // SOCK_TYPE_MASK: without SOCK_NONBLOCK, SOCK_CLOEXEC

// clone's flags are its first argument, except on s390.
#if defined(__s390__) || defined(__s390x__)
constexpr unsigned cloneFlagsArgument = 1;
#else
constexpr unsigned cloneFlagsArgument = 0;
#endif

bool applySeccomp() {
  const SeccompFilter filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return false;
  void* const ctx = filter.get();
  // A call of another architecture's convention (int 0x80, x32) ends the
  // whole process, not only its thread, which would leave the rest hanging.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) return false;

  bool added = true;
  const auto refuse = [&](const char* name, std::initializer_list<scmp_arg_cmp> conditions = {},
                          int code = EPERM) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) return;  // a call this libseccomp doesn't know
    added =
        added && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(code), number,
                                        static_cast<unsigned>(conditions.size()), conditions.begin()) == 0;
  };

  // Running anything else, reaching into other processes.
  for (const char* name : {"execve", "execveat", "process_vm_readv", "process_vm_writev"}) refuse(name);
#ifndef DOWNWEB_SANITIZER_BUILD
  // LeakSanitizer stops the process's threads with ptrace at exit; Landlock
  // still keeps any process outside the capture's domain from being traced.
  refuse("ptrace");
#endif
  // Namespaces, mounts and the kernel's rarer interfaces.
  for (const char* name : {"unshare",
                           "setns",
                           "mount",
                           "umount2",
                           "pivot_root",
                           "chroot",
                           "move_mount",
                           "open_tree",
                           "fsopen",
                           "fsmount",
                           "fsconfig",
                           "fspick",
                           "mount_setattr",
                           "bpf",
                           "perf_event_open",
                           "userfaultfd",
                           "io_uring_setup",
                           "io_uring_enter",
                           "io_uring_register",
                           "add_key",
                           "request_key",
                           "keyctl"})
    refuse(name);
  // clone3 takes its flags in memory, which a filter can't read: without it
  // glibc falls back to clone, whose flags the filter sees.
  refuse("clone3", {}, ENOSYS);
  for (const std::uint64_t flag :
       {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET})
    refuse("clone", {maskedEquals(cloneFlagsArgument, flag, flag)});
  // Sockets: the Internet ones only, never raw. A capture reaches no local
  // service (name lookups fall back from nscd's socket to the files and DNS),
  // and glibc's getaddrinfo, refused a netlink socket, takes both address
  // families as present. A connected pair of UNIX sockets stays allowed:
  // libcurl's resolver thread tells the transfer through one, and it reaches
  // nothing outside the process.
  for (const int family : {AF_UNIX, AF_PACKET, AF_NETLINK})
    refuse("socket", {maskedEquals(0, intBits, family)});
  refuse("socket", {maskedEquals(1, socketTypeBits, SOCK_RAW)});
  refuse("socketpair", {maskedEquals(1, socketTypeBits, SOCK_RAW)});
  // Typing into a terminal, or reaching the console's private calls.
  for (const unsigned long request : {TIOCSTI, TIOCLINUX})
    refuse("ioctl", {maskedEquals(1, intBits, request)});

  return added && seccomp_load(ctx) == 0;
}

std::string landlockShortfall(int abi) {
  std::vector<std::string_view> kinds;
  if (abi < 2) kinds.push_back("refer");
  if (abi < 3) kinds.push_back("truncate");
  if (abi < 4) kinds.push_back("network");
  if (abi < 5) kinds.push_back("device ioctl");
  if (abi < 6) kinds.push_back("scope");
  std::string text =
      "Landlock ABI " + std::to_string(abi) + " of " + std::to_string(newestKnownAbi) + " (no ";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += i + 1 == kinds.size() ? " or " : ", ";
    text += kinds[i];
  }
  return text + " rules)";
}

std::string missingLandlockReason(int code) {
  if (code == ENOSYS) return "not in this kernel";
  if (code == EOPNOTSUPP) return "disabled in this kernel";
  return systemError(code);
}

// The fallback for kernels before close_range: what /proc lists, else every
// number up to the limit.
void closeFrom(int first, const std::vector<int>& keep) {
  std::vector<int> open;
  if (DIR* const listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) open.push_back(fd);
    }
    ::closedir(listing);
  } else {
    rlimit limit{};
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 1 << 20) : 1024;
    for (rlim_t fd = 0; fd < last; ++fd) open.push_back(static_cast<int>(fd));
  }
  for (const int fd : open)
    if (fd >= first && !std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
}

}  // namespace

void keepOnlyDescriptors(std::initializer_list<int> keepList) {
  std::vector<int> keep;
  for (const int fd : keepList)
    if (fd >= 0) keep.push_back(fd);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > first && ::close_range(first, fd - 1, 0) != 0) return closeFrom(0, keep);
    first = fd + 1;
  }
  if (::close_range(first, ~0U, 0) != 0) closeFrom(static_cast<int>(first), keep);
}

ConfinementInForce confineCapture(const ConfinementRules& rules) {
  ConfinementInForce inForce;
  // No set-user-ID program or file capability can hand the process more
  // rights from here on; Landlock and an unprivileged seccomp filter need it.
  inForce.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  const LandlockOutcome landlock = applyLandlock(rules);
  inForce.landlockAbi = landlock.abi;
  inForce.landlockMissing = landlock.missing;
  inForce.seccomp = applySeccomp();
  return inForce;
}

std::string confinementShortfall(const ConfinementInForce& inForce) {
  std::vector<std::string> missing;
  if (!inForce.noNewPrivileges) missing.emplace_back("no no-new-privileges flag");
  if (inForce.landlockAbi < 1)
    missing.push_back("no Landlock (" + missingLandlockReason(inForce.landlockMissing) + ")");
  else if (inForce.landlockAbi < newestKnownAbi)
    missing.push_back(landlockShortfall(inForce.landlockAbi));
  if (!inForce.seccomp) missing.emplace_back("no seccomp filter");
  if (missing.empty()) return {};
  std::string line = "the capture runs with less confinement than it can have: ";
  for (std::size_t i = 0; i < missing.size(); ++i) line += (i > 0 ? ", " : "") + missing[i];
  return line;
}

}  // namespace downweb
