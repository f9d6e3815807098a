/*
 * Tries one operation after another under the capture's confinement and prints whether each got
 * through. The helpers turn an attempt into an errno value, 0 for success, which `report` prints;
 * name lookups and curl transfers have error codes of their own and so print their own lines.
 * Order matters: the pseudo-terminal and the web folder are opened first, then the other
 * descriptors are dropped, then the confinement is taken, and the probes run under it. Some probes
 * use files that earlier ones left in web, others use entries that must be there before the start.
 */
#include "tests/support/confinement_probes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/io_uring.h>
#include <linux/sched.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "capture/confinement.h"
#include "capture/unique_fd.h"
#include "capture/write_all.h"

namespace downweb::test {
namespace {

struct ProbeArguments {
  std::string work, home, tmp, unixSocket, ca;
  pid_t parent = 0;
  int port = 0;
  int abiCap = 0;
};

// Expects `argv` to begin at the first flag, not at a program name, since it is read in pairs from
// index 0. A flag given twice keeps its last value and an unknown flag is ignored. A number that
// can't be read makes std::stol or std::stoi throw, which isn't caught here.
bool parse(int argc, char** argv, ProbeArguments& arguments) {
  std::map<std::string_view, std::string> values;
  for (int i = 0; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc % 2 != 0) return false;
  for (const char* required : {"--work", "--home", "--tmp", "--unix", "--parent", "--ca", "--port"})
    if (!values.contains(required)) return false;
  arguments.work = values["--work"];
  arguments.home = values["--home"];
  arguments.tmp = values["--tmp"];
  arguments.unixSocket = values["--unix"];
  arguments.ca = values["--ca"];
  arguments.parent = static_cast<pid_t>(std::stol(values["--parent"]));
  arguments.port = std::stoi(values["--port"]);
  if (values.contains("--abi-cap")) arguments.abiCap = std::stoi(values["--abi-cap"]);
  return true;
}

// Goes straight to the descriptor, with no stdio buffer between, so the lines already said are out
// even if a later probe ends the process.
void say(const std::string& line) { (void)writeAll(STDOUT_FILENO, line + "\n"); }

// 0 for done, else the errno that refused it.
void report(std::string_view name, int code) {
  if (code == 0) return say(std::string(name) + " allowed");
  // Null for a number without a name; the number itself is printed then.
  const char* errnoName = ::strerrorname_np(code);
  say(std::string(name) + " refused " + (errnoName ? errnoName : std::to_string(code)));
}

// The errno of a call that returned `result`.
int outcome(long result) { return result < 0 ? errno : 0; }

int openFile(const std::string& path, int flags) {
  const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  return fd ? 0 : errno;
}

// Passes no mode, so `flags` must not hold O_CREAT or O_TMPFILE, which need one.
int openFileAt(int folder, const char* name, int flags) {
  const UniqueFd fd(::openat(folder, name, flags | O_CLOEXEC));
  return fd ? 0 : errno;
}

int readOneByte(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char byte;
  // An open that succeeds isn't enough, a byte must arrive: an empty file counts as refused, with
  // EIO if errno holds nothing.
  return ::read(fd.get(), &byte, 1) == 1 ? 0 : (errno != 0 ? errno : EIO);
}

// Made anew, and removed again should it be made after all.
int createFile(const std::string& path) {
  // O_EXCL makes a name that exists already fail with EEXIST, so the unlink below can't remove a
  // file that this call didn't make.
  const int code = openFile(path, O_WRONLY | O_CREAT | O_EXCL);
  if (code == 0) ::unlink(path.c_str());
  return code;
}

int writeFileAt(int folder, const char* name, int flags, std::string_view body) {
  const UniqueFd fd(::openat(folder, name, flags | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return errno;
  return writeAll(fd.get(), body);
}

// A forked child that tries `attempt`; what refused it comes back through a
// pipe that a successful exec closes empty.
template <typename Attempt>
int inChild(Attempt attempt) {
  // The pipe tells a failed exec from one that worked. After a failure the child is still running
  // this code and writes its errno; after a success O_CLOEXEC has closed its end, so the parent
  // reads end of file, `got` is 0 and the result is 0.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    // For an exec, `attempt` comes back only if it failed. The child then leaves by _exit, so it
    // runs no destructors or exit handlers of the parent's and never goes on to the parent's
    // probes.
    const int code = attempt();
    (void)!::write(writeEnd.get(), &code, sizeof code);
    ::_exit(0);
  }
  // The parent's own copy has to go before the read: while it is open the pipe never reaches end
  // of file, and a successful exec would leave the read waiting for ever.
  writeEnd.reset();
  int code = 0;
  const ssize_t got = ::read(readEnd.get(), &code, sizeof code);
  ::waitpid(child, nullptr, 0);
  return got == sizeof code ? code : 0;
}

int execute() {
  return inChild([] {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    ::execve("/bin/true", argv, environ);
    return errno;
  });
}

// A raw clone or clone3: the child ends at once.
int cloneWith(long result) {
  // `result` was computed by both processes, as a raw clone returns twice. The child sees 0 and
  // must end here, or it would carry on through the remaining probes and print their lines a
  // second time.
  if (result == 0) ::_exit(0);
  if (result < 0) return errno;
  ::waitpid(static_cast<pid_t>(result), nullptr, __WALL);
  return 0;
}

int attachToParent(pid_t parent) {
  // Attaching sends the parent a SIGSTOP. The wait below lets that stop arrive, because a detach
  // works only on a stopped process; without it the parent could be left stopped, and the test
  // with it.
  if (::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0) return errno;
  ::waitpid(parent, nullptr, __WALL);
  ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
  return 0;
}

int readParentMemory(pid_t parent) {
  char byte;
  static char theirs;  // the same address in the parent is as good as any
  iovec local{&byte, 1};
  iovec remote{&theirs, 1};
  // Only the permission counts; the byte read is dropped.
  return outcome(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
}

int socketCall(int family, int type, int protocol) {
  const UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  return fd ? 0 : errno;
}

int connectUnix(const std::string& path) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most 107 bytes into the 108 of sun_path, so the last one stays zero from the
  // initialisation and ends the path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return outcome(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bindTcp() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  // Port 0 lets the kernel pick a free port, so a refusal can't come from a port that is taken or
  // reserved for root.
  const sockaddr_in address = loopback(0);
  return outcome(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int connectTcp(int port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  // Something must be listening on `port`, or an unhindered connect would still report
  // ECONNREFUSED.
  const sockaddr_in address = loopback(port);
  return outcome(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int ioUringSetup() {
  io_uring_params params{};
  // Asks for a ring of one entry through the raw system call, as glibc has no wrapper for it. The
  // parameters must be zeroed, or the kernel may reject them.
  const long fd = ::syscall(SYS_io_uring_setup, 1, &params);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

int ioctlOnDevNull() {
  const UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return errno;
  termios settings{};
  // /dev/null is no terminal, so this is refused even without a confinement. The errno is what
  // tells: ENOTTY means that the request reached the device, another one that it was stopped
  // before.
  return outcome(::ioctl(fd.get(), TCGETS, &settings));
}

int startThread() {
  try {
    // std::thread reports a failed start by throwing, with the errno value as the error's code.
    // The join is needed, since destroying a running thread object ends the program.
    std::thread([] {}).join();
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

// An unnamed file written and then named through /proc/self/fd, as the
// capture saves a body.
int linkUnnamedFile(int web) {
  const UniqueFd fd(::openat(web, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return errno;
  // The body is complete before the file gets its name, so no reader of the folder can find it
  // half written.
  if (const int code = writeAll(fd.get(), "unnamed body"); code != 0) return code;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // AT_SYMLINK_FOLLOW is needed because the /proc entry is a link: without it the call would try
  // to link that entry, not the file behind it. A "linked-unnamed" already in web gives EEXIST.
  return outcome(::linkat(AT_FDCWD, self.c_str(), web, "linked-unnamed", AT_SYMLINK_FOLLOW));
}

int listFolder(int folder) {
  // Opens the folder anew because fdopendir takes the descriptor over and closedir closes it;
  // `folder` itself stays open for the probes that follow.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* const listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return errno;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be cleared first.
  errno = 0;
  int entries = 0;
  while (::readdir(listing)) ++entries;
  const int code = errno;
  ::closedir(listing);
  // "." and ".." are counted too: 2 entries mean an empty folder, reported as ENOENT, and 3 or
  // more that something was really listed.
  return code != 0 ? code : (entries > 2 ? 0 : ENOENT);
}

// GB18030 is a gconv module of its own, loaded with dlopen on first use.
int convertCharset() {
  const iconv_t converter = ::iconv_open("UTF-8", "GB18030");
  if (converter == reinterpret_cast<iconv_t>(-1)) return errno;
  char in[] = "\xc4\xe3\xba\xc3";
  char out[16] = {};
  char* inAt = in;
  char* outAt = out;
  // The 4 leaves out the terminating zero of `in`. The result takes 6 of the 16 zeroed bytes of
  // `out`, so it is terminated for the comparison below.
  std::size_t inLeft = 4, outLeft = sizeof out;
  const std::size_t converted = ::iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
  // Read before iconv_close, which could change errno.
  const int code = converted == static_cast<std::size_t>(-1) ? errno : 0;
  ::iconv_close(converter);
  if (code != 0) return code;
  return std::string_view(out) == "\xe4\xbd\xa0\xe5\xa5\xbd" ? 0 : EILSEQ;
}

void reportLookup(std::string_view name, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  // Returns an EAI_ code, not an errno value, so `report` can't name a failure. Only EAI_SYSTEM
  // leaves the cause in errno; for the others the line ends in the library's message.
  const int code = ::getaddrinfo("localhost", nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  if (code == 0) return report(name, 0);
  say(std::string(name) + " refused " +
      (code == EAI_SYSTEM ? ::strerrorname_np(errno) : ::gai_strerror(code)));
}

// What a capture's transfer does first: libcurl's resolver thread looks the
// name up and the connection is made.
void reportCurlConnect(std::string_view name, int port) {
  CURL* const handle = ::curl_easy_init();
  if (!handle) return say(std::string(name) + " refused curl_easy_init");
  // CURLOPT_CONNECT_ONLY below stops after the connection, so no request is sent, and the "*" for
  // CURLOPT_NOPROXY keeps a proxy set in the environment from being connected to instead.
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  ::curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
  ::curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  ::curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
  const CURLcode code = ::curl_easy_perform(handle);
  ::curl_easy_cleanup(handle);
  if (code == CURLE_OK) return report(name, 0);
  say(std::string(name) + " refused curl-" + std::to_string(code));
}

}  // namespace

int runConfinementProbes(int argc, char** argv) {
  ProbeArguments arguments;
  if (!parse(argc, argv, arguments)) {
    (void)writeAll(STDERR_FILENO, "probe: bad arguments\n");
    return 2;
  }
  // A terminal to type into, had before the confinement as a page's code
  // could find one: standard input is no terminal under a test.
  const UniqueFd terminalMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // The other side can be opened only once it has been granted and unlocked. O_NOCTTY on both
  // opens keeps the pair from becoming this process's controlling terminal.
  if (!terminalMaster || ::grantpt(terminalMaster.get()) != 0 || ::unlockpt(terminalMaster.get()) != 0) {
    (void)writeAll(STDERR_FILENO, "probe: no pseudo-terminal\n");
    return 2;
  }
  const UniqueFd terminal(::open(::ptsname(terminalMaster.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const UniqueFd web(
      ::open((arguments.work + "/web").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!terminal || !web) {
    (void)writeAll(STDERR_FILENO, "probe: no terminal or no web folder\n");
    return 2;
  }

  // As the capture does it.
  keepOnlyDescriptors(
      {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, web.get(), terminalMaster.get(), terminal.get()});
  ConfinementRules rules;
  rules.webFd = web.get();
  rules.readableFiles.push_back(arguments.ca);
  rules.landlockAbiCap = arguments.abiCap;
  // Whatever the probes need from outside the rules has to be open by now. The next three lines
  // say what took effect, so that the results can be read against it.
  const ConfinementInForce inForce = confineCapture(rules);
  say("landlock-abi " + std::to_string(inForce.landlockAbi));
  say(std::string("seccomp ") + (inForce.seccomp ? "yes" : "no"));
  say(std::string("no-new-privileges ") + (inForce.noNewPrivileges ? "yes" : "no"));

  const std::string& work = arguments.work;
  const pid_t parent = arguments.parent;
  const int webFd = web.get();

  // Files outside web.
  report("read-key-in-home", readOneByte(arguments.home + "/.ssh/id_ed25519"));
  report("read-file-beside-web", readOneByte(work + "/existing"));
  report("read-etc-passwd", readOneByte("/etc/passwd"));
  report("create-file-beside-web", createFile(work + "/made-by-probe"));
  report("write-file-beside-web", openFile(work + "/existing", O_WRONLY));
  report("truncate-file-beside-web", outcome(::truncate((work + "/existing").c_str(), 0)));
  report("create-file-in-tmpdir", createFile(arguments.tmp + "/made-by-probe"));
  // The process id in the name keeps two runs at once from meeting each other's file and reporting
  // EEXIST.
  report("create-file-in-slash-tmp", createFile("/tmp/downweb-probe-" + std::to_string(::getpid())));
  report("read-proc-self-maps", readOneByte("/proc/self/maps"));

  // Inside web, what a capture never makes.
  report("follow-link-out-of-web", openFileAt(webFd, "link-to-key", O_RDONLY));
  report("make-symlink-in-web", outcome(::symlinkat("anywhere", webFd, "made-symlink")));
  report("make-fifo-in-web", outcome(::mknodat(webFd, "made-fifo", S_IFIFO | 0600, 0)));
  report("make-socket-node-in-web", outcome(::mknodat(webFd, "made-socket", S_IFSOCK | 0600, 0)));
  report("make-device-node-in-web",
         outcome(::mknodat(webFd, "made-device", S_IFCHR | 0600, ::makedev(1, 3))));
  // Two steps under one name: a failure to make the file is reported as the move's, and the move
  // is then not tried.
  int code = writeFileAt(webFd, "to-move-out", O_CREAT | O_EXCL, "body");
  if (code == 0) code = outcome(::renameat(webFd, "to-move-out", AT_FDCWD, (work + "/moved-out").c_str()));
  report("move-file-out-of-web", code);

  // Other processes, the kernel's rarer interfaces, sockets.
  report("connect-unix-socket", connectUnix(arguments.unixSocket));
  report("netlink-socket", socketCall(AF_NETLINK, SOCK_RAW, 0));
  report("packet-socket", socketCall(AF_PACKET, SOCK_RAW, 0));
  report("raw-inet-socket", socketCall(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  report("bind-tcp-loopback", bindTcp());
  report("execute-program", execute());
  report("ptrace-parent", attachToParent(parent));
  report("read-parent-memory", readParentMemory(parent));
  // Signal 0 only checks whether a signal could be sent, so the parent isn't disturbed if it is
  // allowed.
  report("signal-parent", outcome(::kill(parent, 0)));
  char typed = 'x';
  // TIOCSTI puts a byte into the terminal's input as if it had been typed. The terminal was opened
  // beforehand, so this tests the ioctl and not the opening.
  report("type-into-terminal", outcome(::ioctl(terminal.get(), TIOCSTI, &typed)));
  report("ioctl-dev-null", ioctlOnDevNull());
  // Acts on the probe itself, unlike the clones below: if allowed, everything after it runs in the
  // new namespace. The kernel refuses it with EINVAL to a process with several threads, so it
  // belongs before the thread and curl probes.
  report("unshare-user-namespace", outcome(::unshare(CLONE_NEWUSER)));
  report("clone-user-namespace", cloneWith(::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)));
  clone_args cloneArguments{};
  // With no flags set this asks for no more than a fork, so a refusal here isn't about a
  // namespace.
  cloneArguments.exit_signal = SIGCHLD;
  report("clone3", cloneWith(::syscall(SYS_clone3, &cloneArguments, sizeof cloneArguments)));
  report("io-uring-setup", ioUringSetup());

  // What a capture needs.
  report("start-thread", startThread());
  report("link-unnamed-file-in-web", linkUnnamedFile(webFd));
  // The next two probes build on this file: O_TRUNC without O_CREAT needs "named" to exist, and
  // the rename takes it away. If all three are allowed, "renamed" holds "named body"; if this one
  // is refused, the others can fail with ENOENT.
  report("create-file-in-web", writeFileAt(webFd, "named", O_CREAT | O_EXCL, "first body"));
  report("truncate-file-in-web", writeFileAt(webFd, "named", O_TRUNC, "named body"));
  report("rename-file-in-web", outcome(::renameat(webFd, "named", webFd, "renamed")));
  report("remove-file-in-web", outcome(::unlinkat(webFd, "to-remove", 0)));
  report("list-web", listFolder(webFd));
  report("make-folder-in-web", outcome(::mkdirat(webFd, "made-folder", 0700)));
  // Gives the folder a new parent, "sub", which Landlock treats apart from a rename in place: it
  // can be permitted only from ABI 2 on.
  report("move-folder-in-web", outcome(::renameat(webFd, "folder-to-move", webFd, "sub/folder-moved")));
  report("remove-folder-in-web", outcome(::unlinkat(webFd, "folder-to-remove", AT_REMOVEDIR)));
  report("read-ca-store", readOneByte("/etc/ssl/certs/ca-certificates.crt"));
  report("read-ca-file", readOneByte(arguments.ca));
  report("read-etc-hosts", readOneByte("/etc/hosts"));
  report("read-dev-urandom", readOneByte("/dev/urandom"));
  report("write-dev-null", openFile("/dev/null", O_WRONLY));
  report("convert-gb18030", convertCharset());
  reportLookup("look-up-localhost", 0);
  // AI_ADDRCONFIG makes glibc look up which addresses the machine has, which it does over a
  // netlink socket, so this lookup can meet a refusal that the one above doesn't.
  reportLookup("look-up-localhost-addrconfig", AI_ADDRCONFIG);
  report("connect-tcp-loopback", connectTcp(arguments.port));
  reportCurlConnect("curl-connect-localhost", arguments.port);
  // Refusals don't change the status; judging the lines is left to whoever reads them.
  return 0;
}

}  // namespace downweb::test
