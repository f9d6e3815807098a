#include "shell/capture_slot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "capture/capture_channel.h"
#include "capture/capture_request.h"
#include "capture/diagnostics.h"
#include "capture/failure.h"
#include "capture/system_error.h"
#include "capture/time_bounds.h"

namespace downweb {
namespace {

// SIGKILL through the pidfd where there is one: the pid may already be
// someone else's once the process was reaped.
void kill(const CaptureChild& child) noexcept {
  if (child.pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    (void)::kill(child.pid, SIGKILL);
  }
}

// Ends a process no press has reached, and reaps it on a thread of its own:
// a process the kernel holds (a hung disk) is never waited on here.
void discard(CaptureChild child) noexcept {
  kill(child);
  try {
    std::thread([pid = child.pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: it stays a zombie until this process ends.
  }
}

// How the process ended, for a diagnostic; empty for a clean end.
std::string howItEnded(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return "the capture process ended with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    return std::string("the capture process was ended by signal ") +
           (name ? "SIG" + std::string(name) : std::to_string(signal)) +
           (description ? std::string(" (") + description + ")" : std::string());
  }
  return "the capture process ended";
}

bool isLogWrite(FrameKind kind) { return kind == FrameKind::showMsg || kind == FrameKind::addMsg; }

// A list's line must come in a memory file, with a pipe that says it grew:
// anything else (a file of the window's that the capture got hold of, a
// socket) is not read from.
bool isMemoryFile(int fd) { return ::fcntl(fd, F_GET_SEALS) >= 0; }

bool isPipesReadEnd(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
         (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
}

}  // namespace

// One capture process with a press, shared by the slot and its reader thread.
struct CaptureSlot::Capture {
  Capture(CaptureChild child, LogWrites log, LinkListWriter& out, std::function<void()> ended,
          std::function<void()> gone)
      : child(std::move(child)),
        log(std::move(log)),
        out(out),
        ended(std::move(ended)),
        gone(std::move(gone)) {}

  CaptureChild child;
  const LogWrites log;
  LinkListWriter& out;
  std::function<void()> ended;
  std::function<void()> gone;  // once the process has ended by itself
  mutable std::mutex mutex;    // held while anything is carried out, so stop() ends it all
  bool stopped = false;
  bool pressEnded = false;
  bool reaped = false;

  bool running() const {
    std::lock_guard lock(mutex);
    return !reaped;
  }

  void stop() noexcept {
    std::lock_guard lock(mutex);
    stopped = true;
    kill(child);
  }

  bool pressRunning() const {
    std::lock_guard lock(mutex);
    return !pressEnded;
  }

  void endPress() {
    if (pressEnded) return;
    pressEnded = true;
    if (ended) ended();
  }

  // Carries out one frame, unless the capture was stopped meanwhile.
  void carryOut(const Frame& frame, FrameReader& reader) {
    UniqueFd line = frame.kind == FrameKind::linkList ? reader.takePassed() : UniqueFd();
    UniqueFd grown = frame.kind == FrameKind::linkList ? reader.takePassed() : UniqueFd();
    std::lock_guard lock(mutex);
    if (stopped) return;
    switch (frame.kind) {
      case FrameKind::showMsg:
        log.showMsg(frame.payload);
        return;
      case FrameKind::addMsg:
        log.addMsg(frame.payload);
        return;
      case FrameKind::linkList:
        if (!line || !grown || !isMemoryFile(line.get()) || !isPipesReadEnd(grown.get()))
          throw Failure("reading from the capture process",
                        "a link list came without its memory file and pipe");
        out.write(std::move(line), std::move(grown));
        return;
      case FrameKind::pressEnded:
        endPress();
        return;
      case FrameKind::failure:
        reportFailure(frame.payload);
        return;
      case FrameKind::confinement: {
        static std::once_flag said;
        std::call_once(said, [&] { reportFailure(frame.payload); });
        return;
      }
      default:
        throw Failure("reading from the capture process", "a message of an unknown kind");
    }
  }

  // The reader thread: carries out every frame, then reaps the process and
  // says how it ended if that was not as it should.
  void read() noexcept {
    std::string broken;
    try {
      FrameReader reader(child.socket.get());
      Frame frame;
      while (reader.next(frame)) {
        carryOut(frame, reader);
        // A worker writes a line per link: once the log writes read so far
        // are carried out, the next ones gather in the socket for
        // logGatherInterval rather than waking this thread one by one, as
        // the log relay gathers them for the GUI thread. The first write
        // after a quiet spell is still read at once.
        if (isLogWrite(frame.kind) && !reader.buffered()) std::this_thread::sleep_for(logGatherInterval);
      }
    } catch (const std::bad_alloc&) {
      broken = "reading from the capture process: out of memory";
    } catch (const std::exception& failure) {
      broken = failure.what();
    }
    // A capture that broke the channel is ended, never waited on as it is.
    if (!broken.empty()) kill(child);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    reaped = true;
    if (stopped) return;
    try {
      if (gone) gone();
    } catch (...) {
      // No process is made ready: the next press starts its own.
    }
    const std::string how = broken.empty() ? howItEnded(status) : broken;
    if (how.empty() && pressEnded) return;
    try {
      if (!pressEnded) {
        log.showMsg("");
        reportFailure("pressing 下载: " +
                      (how.empty() ? std::string("the capture process ended early") : how));
        endPress();
      } else {
        reportFailure("downloading: " + how);
      }
    } catch (...) {
      reportFailure("pressing 下载: the capture process ended, and the window could not be told");
    }
  }
};

CaptureSlot::CaptureSlot(CaptureProgram program, LogWrites log, LinkListWriter& out,
                         FetchOptions fetchOptions, LaterOnOwnerThread later)
    : program_(std::move(program)),
      log_(std::move(log)),
      out_(out),
      fetchOptions_(std::move(fetchOptions)),
      later_(std::move(later)) {}

CaptureSlot::~CaptureSlot() { stop(); }

void CaptureSlot::prepare(std::optional<CaptureChild> ready) noexcept {
  if (ready) {
    if (ready_) {
      discard(std::move(*ready));
    } else {
      ready_ = std::move(ready);
    }
  }
  if (ready_ || stopped_ || (running_ && running_->running())) return;
  try {
    ready_ = startCaptureProcess(program_);
  } catch (...) {
    // The press will start one itself, and say why it can't.
  }
}

CaptureChild CaptureSlot::takeReady() {
  if (ready_) {
    CaptureChild child = std::move(*ready_);
    ready_.reset();
    return child;
  }
  return startCaptureProcess(program_);
}

bool CaptureSlot::busy() const { return running_ && running_->pressRunning(); }

bool CaptureSlot::start(std::string name, std::function<void()> ended) {
  if (busy()) return false;
  try {
    const std::shared_ptr<Capture> earlier = std::move(running_);
    if (earlier) earlier->stop();
    PressRequest request{std::move(name), fetchOptions_, earlier && earlier->child.pidfd};
    const std::string payload = encodePressRequest(request);
    // "web" is in the working folder as it is now.
    const UniqueFd workingFolder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!workingFolder) throw Failure("finding the working folder", systemError(errno));
    const auto sendPress = [&](const CaptureChild& child) {
      return request.afterEarlierCapture
                 ? FrameWriter(child.socket.get())
                       .send(FrameKind::press, payload, {workingFolder.get(), earlier->child.pidfd.get()})
                 : FrameWriter(child.socket.get()).send(FrameKind::press, payload, {workingFolder.get()});
    };
    CaptureChild child = takeReady();
    // A ready process that died meanwhile (the system ended it) is replaced once.
    if (!sendPress(child)) {
      discard(std::move(child));
      child = startCaptureProcess(program_);
      if (!sendPress(child))
        throw Failure("starting the capture process", "it ended before it took the press");
    }
    // Once this capture has ended, the next press's process starts.
    std::function<void()> gone;
    if (later_) gone = [later = later_, slot = this] { later([slot] { slot->prepare(); }); };
    auto capture = std::make_shared<Capture>(std::move(child), log_, out_, std::move(ended), std::move(gone));
    std::thread([capture] { capture->read(); }).detach();
    running_ = std::move(capture);
  } catch (const std::bad_alloc&) {
    log_.showMsg("");
    reportFailure("pressing 下载: out of memory");
    return false;
  } catch (const std::exception& failure) {
    log_.showMsg("");
    reportFailure(std::string("pressing 下载: ") + failure.what());
    return false;
  }
  return true;
}

void CaptureSlot::stop() noexcept {
  stopped_ = true;
  if (running_) running_->stop();
  if (ready_) discard(std::move(*ready_));
  ready_.reset();
}

}  // namespace downweb
