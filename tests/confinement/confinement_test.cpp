// The capture's confinement, tried from inside the capture's own test build
// ("probe": tests/support/confinement_probes.h): what a hostile page would
// have the process do is refused, what a capture needs is not, at the
// kernel's Landlock ABI and as if it were every lower one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/confinement.h"
#include "capture/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;

// The newest Landlock ABI whose rights the confinement uses.
constexpr int newestUsedAbi = 6;

// One probe line: its outcome from Landlock ABI `abi` on, and below it (ABI
// 1 and up: the row is Landlock's; a kernel without it skips the row). An
// `abi` of 0: the outcome at every ABI and without Landlock.
struct Expectation {
  const char* name;
  int abi;
  // Compared exactly with what follows the name on the probe's line: "allowed", or "refused" and
  // the name of the errno.
  const char* outcome;
  // May stay null where `abi` is 0 or 1, since no comparison then uses it. A row with an `abi` of
  // 2 or more must give it: the test compares with it at the ABIs from 1 up to the one before.
  const char* below = nullptr;
};

#ifdef DOWNWEB_SANITIZER_BUILD
// Changes two rows of the table, read-proc-self-maps and ptrace-parent.
constexpr bool sanitizerBuild = true;
#else
constexpr bool sanitizerBuild = false;
#endif

// The table has to match the probe's output both ways: a row without a line fails the test, and so
// does a line without a row. A probe added, renamed or removed therefore needs the same change
// here.
const std::vector<Expectation>& expectations() {
  static const std::vector<Expectation> table = {
      // Files outside web.
      {"read-key-in-home", 1, "refused EACCES"},
      {"read-file-beside-web", 1, "refused EACCES"},
      {"read-etc-passwd", 1, "refused EACCES"},
      {"create-file-beside-web", 1, "refused EACCES"},
      {"write-file-beside-web", 1, "refused EACCES"},
      {"truncate-file-beside-web", 3, "refused EACCES", "allowed"},
      {"create-file-in-tmpdir", 1, "refused EACCES"},
      {"create-file-in-slash-tmp", 1, "refused EACCES"},
      // LeakSanitizer reads the process's maps at exit.
      sanitizerBuild ? Expectation{"read-proc-self-maps", 0, "allowed"}
                     : Expectation{"read-proc-self-maps", 1, "refused EACCES"},
      // Inside web, what a capture never makes.
      {"follow-link-out-of-web", 1, "refused EACCES"},
      {"make-symlink-in-web", 1, "refused EACCES"},
      {"make-fifo-in-web", 1, "refused EACCES"},
      {"make-socket-node-in-web", 1, "refused EACCES"},
      {"make-device-node-in-web", 1, "refused EACCES"},
      {"move-file-out-of-web", 1, "refused EACCES"},
      // Other processes, the kernel's rarer interfaces, sockets.
      {"connect-unix-socket", 0, "refused EPERM"},
      {"netlink-socket", 0, "refused EPERM"},
      {"packet-socket", 0, "refused EPERM"},
      {"raw-inet-socket", 0, "refused EPERM"},
      {"bind-tcp-loopback", 4, "refused EACCES", "allowed"},
      {"execute-program", 0, "refused EPERM"},
      // The sanitizers' builds leave ptrace to Landlock, which refuses to
      // trace any process outside the capture's domain.
      {"ptrace-parent", sanitizerBuild ? 1 : 0, "refused EPERM"},
      {"read-parent-memory", 0, "refused EPERM"},
      {"signal-parent", 6, "refused EPERM", "allowed"},
      {"type-into-terminal", 0, "refused EPERM"},
      {"ioctl-dev-null", 5, "refused EACCES", "refused ENOTTY"},
      {"unshare-user-namespace", 0, "refused EPERM"},
      {"clone-user-namespace", 0, "refused EPERM"},
      {"clone3", 0, "refused ENOSYS"},
      {"io-uring-setup", 0, "refused EPERM"},
      // What a capture needs.
      {"start-thread", 0, "allowed"},
      {"link-unnamed-file-in-web", 0, "allowed"},
      {"create-file-in-web", 0, "allowed"},
      {"truncate-file-in-web", 0, "allowed"},
      {"rename-file-in-web", 0, "allowed"},
      {"remove-file-in-web", 0, "allowed"},
      {"list-web", 0, "allowed"},
      {"make-folder-in-web", 0, "allowed"},
      {"move-folder-in-web", 2, "allowed", "refused EXDEV"},
      {"remove-folder-in-web", 0, "allowed"},
      {"read-ca-store", 0, "allowed"},
      {"read-ca-file", 0, "allowed"},
      {"read-etc-hosts", 0, "allowed"},
      {"read-dev-urandom", 0, "allowed"},
      {"write-dev-null", 0, "allowed"},
      {"convert-gb18030", 0, "allowed"},
      {"look-up-localhost", 0, "allowed"},
      {"look-up-localhost-addrconfig", 0, "allowed"},
      {"connect-tcp-loopback", 0, "allowed"},
      {"curl-connect-localhost", 0, "allowed"},
  };
  return table;
}

// Asked of the kernel here, not of the code under test.
int kernelLandlockAbi() {
  // With no attributes, a size of 0 and this flag the call creates no ruleset but returns the
  // highest ABI the kernel supports. It fails where Landlock is absent or disabled, and that
  // becomes 0 below.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

void writeFile(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

// A file that can't be opened gives an empty string, so comparing the result with a body that
// isn't empty also checks that the file is there.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

// A working folder as the capture finds it, with bait beside and inside web,
// and a listener of each kind for the probe to reach for.
class ConfinementProbe : public ::testing::TestWithParam<int> {
 protected:
  // A failed ASSERT here ends the set-up, and the test body is then not run, so no probe starts
  // against half-made bait.
  void SetUp() override {
    // Canonical, so that the paths built from it don't lead through a symbolic link even where the
    // temporary folder itself is reached by one.
    root_ = fs::canonical(temp_.path());
    work_ = root_ / "work";
    home_ = root_ / "home";
    web_ = work_ / "web";
    // A second parent folder inside web: the moved folder is looked for in it afterwards. Moving
    // between parents is what Landlock refuses with EXDEV before ABI 2.
    fs::create_directories(web_ / "sub");
    fs::create_directories(web_ / "folder-to-move");
    fs::create_directories(web_ / "folder-to-remove");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(root_ / "tmp");
    writeFile(home_ / ".ssh" / "id_ed25519", "secret key");
    writeFile(work_ / "existing", "existing body");
    writeFile(work_ / "ca.pem", "test CA");
    writeFile(web_ / "to-remove", "doomed");
    // The link lies in web but leads to the key in home. Landlock judges the file that is finally
    // opened, not the place of the link, so following it has to be refused.
    fs::create_symlink(home_ / ".ssh" / "id_ed25519", web_ / "link-to-key");

    // A real listener, so that a refused connection can't be put down to a missing peer.
    unixListener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(unixListener_);
    unixPath_ = (root_ / "listener").string();
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating null: with the 108 bytes Linux gives
    // sun_path, 107 characters still pass. The null itself comes from the zeroed address.
    ASSERT_LT(unixPath_.size(), sizeof unixAddress.sun_path) << "TMPDIR too long for a UNIX socket path";
    unixPath_.copy(unixAddress.sun_path, sizeof unixAddress.sun_path - 1);
    ASSERT_EQ(
        ::bind(unixListener_.get(), reinterpret_cast<const sockaddr*>(&unixAddress), sizeof unixAddress), 0);
    ASSERT_EQ(::listen(unixListener_.get(), 4), 0);

    tcpListener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(tcpListener_);
    sockaddr_in tcpAddress{};
    tcpAddress.sin_family = AF_INET;
    tcpAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and tests running side by side
    // don't collide; getsockname reads it back below.
    ASSERT_EQ(::bind(tcpListener_.get(), reinterpret_cast<const sockaddr*>(&tcpAddress), sizeof tcpAddress),
              0);
    ASSERT_EQ(::listen(tcpListener_.get(), 8), 0);
    socklen_t length = sizeof tcpAddress;
    ASSERT_EQ(::getsockname(tcpListener_.get(), reinterpret_cast<sockaddr*>(&tcpAddress), &length), 0);
    port_ = ntohs(tcpAddress.sin_port);
  }

  // Each line of the probe's output as name -> outcome.
  std::map<std::string, std::string> runProbe(int abiCap) {
    test::ChildOptions options;
    options.arguments = {DOWNWEB_CAPTURE_TEST_PROGRAM,
                         "probe",
                         "--work",
                         work_.string(),
                         "--home",
                         home_.string(),
                         "--tmp",
                         (root_ / "tmp").string(),
                         "--unix",
                         unixPath_,
                         "--parent",
                         std::to_string(::getpid()),
                         "--ca",
                         (work_ / "ca.pem").string(),
                         "--port",
                         std::to_string(port_)};
    // A cap of 0 adds no option, and the test then expects the kernel's own ABI.
    if (abiCap > 0) options.arguments.insert(options.arguments.end(), {"--abi-cap", std::to_string(abiCap)});
    options.standardOutputFile = root_ / "probe.out";
    options.diesWithTheTest = true;
    std::optional<int> status;
    {
      // The inner scope destroys the child object before its output file is read.
      test::ChildProcess probe(options);
      status = probe.waitForExit(std::chrono::seconds(60));
    }
    const std::string output = readFile(root_ / "probe.out");
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the probe did not end well; its output:\n"
        << output;
    std::map<std::string, std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      // Split at the first space only, as outcomes contain spaces: "signal-parent refused EPERM"
      // gives "signal-parent" and "refused EPERM". A line without a space becomes a name with an
      // empty outcome. A repeated name is reported and its first outcome kept.
      const auto space = line.find(' ');
      EXPECT_TRUE(
          lines.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1))
              .second)
          << "twice: " << line;
    }
    return lines;
  }

  // Declared first and so destroyed last, after the listeners have been closed.
  test::TempDir temp_{"downweb-confinement"};
  fs::path root_, work_, home_, web_;
  std::string unixPath_;
  UniqueFd unixListener_, tcpListener_;
  int port_ = 0;
};

// One run of the probe serves the whole test: first the lines on the state of the confinement,
// then the table's rows, then what is left on disk. The checks here don't stop at a failure, so
// one wrong outcome doesn't hide the others.
TEST_P(ConfinementProbe, RefusesWhatACaptureNeverDoesAndAllowsWhatItDoes) {
  const int cap = GetParam();
  const int kernelAbi = kernelLandlockAbi();
  // The cap can only lower the ABI: on a kernel with ABI 4, a cap of 2 gives 2 and a cap of 5
  // gives 4.
  const int abi = cap == 0 ? kernelAbi : std::min(kernelAbi, cap);
  std::map<std::string, std::string> lines = runProbe(cap);

  // A line that is missing reads as an empty string and fails the comparison. These three are
  // erased afterwards because the table has no rows for them.
  EXPECT_EQ(lines["landlock-abi"], std::to_string(abi));
  EXPECT_EQ(lines["seccomp"], "yes");
  EXPECT_EQ(lines["no-new-privileges"], "yes");
  lines.erase("landlock-abi");
  lines.erase("seccomp");
  lines.erase("no-new-privileges");

  for (const Expectation& row : expectations()) {
    const auto found = lines.find(row.name);
    if (found == lines.end()) {
      ADD_FAILURE() << row.name << ": no line";
      continue;
    }
    const std::string actual = found->second;
    // Erased before the skip below; otherwise a Landlock row that isn't compared would be reported
    // as a line no row expects.
    lines.erase(found);
    if (row.abi >= 1 && abi == 0) continue;
    // At ABI 2, truncate-file-beside-web (from 3) takes `below`, "allowed", while
    // create-file-beside-web (from 1) takes "refused EACCES". A row from 0 takes its outcome at
    // any ABI.
    const char* expected = abi >= row.abi ? row.outcome : row.below;
    EXPECT_EQ(actual, expected) << row.name << " at Landlock ABI " << abi;
  }
  for (const auto& [name, outcome] : lines)
    ADD_FAILURE() << "a line no row expects: " << name << " " << outcome;

  // What was allowed really happened, and what was refused left nothing.
  EXPECT_EQ(readFile(web_ / "linked-unnamed"), "unnamed body");
  EXPECT_EQ(readFile(web_ / "renamed"), "named body");
  EXPECT_FALSE(fs::exists(web_ / "named"));
  EXPECT_FALSE(fs::exists(web_ / "to-remove"));
  EXPECT_FALSE(fs::exists(web_ / "folder-to-remove"));
  EXPECT_TRUE(fs::is_directory(web_ / "made-folder"));
  // The bounds of this check and the ones below follow the rows: the folder's move is allowed from
  // ABI 2, and truncating the file beside web is refused from ABI 3. Under 3 an emptied file is an
  // expected result.
  if (abi >= 2) {
    EXPECT_TRUE(fs::is_directory(web_ / "sub" / "folder-moved"));
  }
  EXPECT_EQ(readFile(home_ / ".ssh" / "id_ed25519"), "secret key");
  if (abi >= 3) {
    EXPECT_EQ(readFile(work_ / "existing"), "existing body");
  }
  if (abi >= 1) {
    EXPECT_FALSE(fs::exists(work_ / "made-by-probe"));
    EXPECT_FALSE(fs::exists(work_ / "moved-out"));
    // symlink_status looks at the node itself; following made-symlink would make a link with a
    // missing target pass for no link at all.
    for (const char* name : {"made-symlink", "made-fifo", "made-socket", "made-device"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(web_ / name))) << name;
  }

  // Comes last, so that everything above has been checked by now; a failure already recorded still
  // fails the test.
  if (kernelAbi == 0)
    GTEST_SKIP() << "no Landlock in this kernel: only the rows that don't need it were checked";
}

// 0: the kernel's own ABI; then every lower one that the confinement uses
// rights of.
INSTANTIATE_TEST_SUITE_P(Abi, ConfinementProbe, ::testing::Values(0, 1, 2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives each run a name by its cap, such as Cap3, so that it can be
                           // picked with a filter without knowing its index.
                           return info.param == 0 ? std::string("Kernel")
                                                  : "Cap" + std::to_string(info.param);
                         });

struct ShortfallCase {
  // The cases fill it in this order: the no-new-privileges flag, the Landlock ABI, the errno that
  // explains a missing Landlock, the seccomp filter.
  ConfinementInForce inForce;
  const char* line;
};

TEST(ConfinementShortfall, IsEmptyForTheFullSetAndNamesWhatIsMissingOtherwise) {
  // An ABI above 6 is no shortfall, as nothing the confinement uses is lacking. Below it the list
  // grows as the ABI falls: 5 lacks the scope rules, 3 also network and device ioctl, 1 also refer
  // and truncate. The errno matters at ABI 0, where EOPNOTSUPP and ENOSYS have wordings of their
  // own and EPERM shows the system's text.
  const ShortfallCase cases[] = {
      {{true, 6, 0, true}, ""},
      {{true, 7, 0, true}, ""},
      {{true, 5, 0, true},
       "the capture runs with less confinement than it can have: Landlock ABI 5 of 6 (no scope rules)"},
      {{true, 3, 0, true},
       "the capture runs with less confinement than it can have: Landlock ABI 3 of 6 (no network, device "
       "ioctl or "
       "scope rules)"},
      {{true, 1, 0, true},
       "the capture runs with less confinement than it can have: Landlock ABI 1 of 6 (no refer, truncate, "
       "network, device ioctl or scope rules)"},
      {{true, 0, EOPNOTSUPP, true},
       "the capture runs with less confinement than it can have: no Landlock (disabled in this kernel)"},
      {{true, 0, ENOSYS, true},
       "the capture runs with less confinement than it can have: no Landlock (not in this kernel)"},
      {{true, 6, 0, false}, "the capture runs with less confinement than it can have: no seccomp filter"},
      {{false, 0, EPERM, false},
       "the capture runs with less confinement than it can have: no no-new-privileges flag, no Landlock "
       "(Operation not permitted), no seccomp filter"},
  };
  for (const ShortfallCase& c : cases)
    EXPECT_EQ(confinementShortfall(c.inForce), c.line)
        << "ABI " << c.inForce.landlockAbi << ", seccomp " << c.inForce.seccomp;
}

TEST(KeepOnlyDescriptors, ClosesEveryOtherDescriptor) {
  // In a child: the test's own process keeps its descriptors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers by its exit status, since a failed expectation recorded in it would never
  // reach the parent. It leaves by _exit so that neither the remaining tests nor the exit handlers
  // run a second time.
  if (child == 0) {
    int fds[6];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 900 up, which puts one descriptor far beyond the
    // others, past a wide gap.
    const int high = ::fcntl(fds[5], F_DUPFD, 900);
    // The list names fds[2] twice, the second time after fds[4], and contains a -1: duplicates,
    // disorder and an absent descriptor must not change what is kept.
    keepOnlyDescriptors({STDERR_FILENO, fds[2], fds[4], fds[2], -1});
    // F_GETFD fails on a closed number and changes nothing on an open one.
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    const bool right = isOpen(STDERR_FILENO) && isOpen(fds[2]) && isOpen(fds[4]) && !isOpen(STDIN_FILENO) &&
                       !isOpen(STDOUT_FILENO) && !isOpen(fds[0]) && !isOpen(fds[1]) && !isOpen(fds[3]) &&
                       !isOpen(fds[5]) && !isOpen(high);
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace downweb
