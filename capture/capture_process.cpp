#include "capture/capture_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <new>

#include "capture/capture_channel.h"
#include "capture/capture_request.h"
#include "capture/confinement.h"
#include "capture/diagnostics.h"
#include "capture/failure.h"
#include "capture/link_list_output.h"
#include "capture/output_folder.h"
#include "capture/page_fetch.h"
#include "capture/part_file_note.h"
#include "capture/press.h"
#include "capture/system_error.h"
#include "capture/time_bounds.h"
#include "capture/unique_fd.h"
#include "capture/watched_reset.h"
#include "capture/worker_slot.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

// The one channel of this process, for the diagnostics' route, which takes a
// plain function.
FrameWriter* channel = nullptr;

// The window's process is gone or has let this capture go: the capture ends
// as a signal would end it, its part files removed.
[[noreturn]] void endWithTheWindow() noexcept {
  ::raise(SIGTERM);
  ::_exit(1);
}

void send(FrameKind kind, std::string_view payload, std::initializer_list<int> passed = {}) noexcept {
  if (!channel->send(kind, payload, passed)) endWithTheWindow();
}

void sendFailure(std::string_view message) noexcept { send(FrameKind::failure, message); }

// The press's log writes, as frames.
LogWrites channelLogWrites() {
  return LogWrites{[](const std::string& text) { send(FrameKind::showMsg, text); },
                   [](const std::string& text) { send(FrameKind::addMsg, text); }};
}

// The list's line, laid out in a memory file that the window's list writer
// copies to standard output as it grows: after each piece a byte through a
// pipe beside the file says it grew, and the file is sealed before the pipe
// closes, once the line is whole. The press ends only after that, so the next
// press, which ends this process, never cuts the line. The list never passes
// through the socket, nor whole through either process's heap. A list that
// can't be laid out is lost with a diagnostic, not the download.
void sendLinkList(const LinkList& link) {
  try {
    const UniqueFd line(::memfd_create("downweb-link-list", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!line) throw Failure("writing the link list", systemError(errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Failure("writing the link list", systemError(errno));
    UniqueFd grown(ends[0]);
    const UniqueFd growing(ends[1]);
    // A full pipe already says the file grew: a byte that doesn't fit is left out.
    if (::fcntl(growing.get(), F_SETFL, O_NONBLOCK) != 0)
      throw Failure("writing the link list", systemError(errno));
    send(FrameKind::linkList, {}, {line.get(), grown.get()});
    grown.reset();
    writeLinkList(link, [&](std::string_view piece) {
      const int code = writeAll(line.get(), piece);
      if (code != 0) throw Failure("writing the link list", writeFailureText(code));
      const char grew = 0;
      (void)!::write(growing.get(), &grew, 1);
    });
    if (::fcntl(line.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
      throw Failure("writing the link list", systemError(errno));
  } catch (const std::bad_alloc&) {
    reportFailure("writing the link list: out of memory");
  } catch (const std::exception& failure) {
    reportFailure(failure.what());
  }
}

// A press that fails clears the log, as in the window's own process: an
// earlier press's text would read as this one's outcome.
void failPress(const char* message) noexcept {
  send(FrameKind::showMsg, "");
  reportFailure(message);
  send(FrameKind::pressEnded, {});
}

// The capture before this one was killed and may still be going: it holds
// the folder's lock until it is gone, which takes the kernel moments (or as
// long as a hung disk holds it; the lock then says so).
void waitForEarlierCapture(const UniqueFd& earlier) {
  if (!earlier) return;
  pollfd gone{earlier.get(), POLLIN, 0};
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(folderStallBound);
  while (::poll(&gone, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
  }
}

// Confines the process for everything that follows: it has one thread, and
// the folder is emptied and held. What this machine can't give is said on
// standard error, once in the program's run.
void confineBeforeTheNetwork(const OutputFolder& folder, const FetchOptions& options, int channelFd) {
  keepOnlyDescriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, channelFd, folder.fd(), folder.lockFd()});
  ConfinementRules rules;
  rules.webFd = folder.fd();
  if (!options.extraCaFile.empty()) rules.readableFiles.push_back(options.extraCaFile);
  const std::string shortfall = confinementShortfall(confineCapture(rules));
  if (!shortfall.empty()) send(FrameKind::confinement, shortfall);
}

void capture(const PressRequest& request, const UniqueFd& earlier, int channelFd) {
  waitForEarlierCapture(earlier);
  OutputFolder folder = resetOutputFolderWatched(outputFolderPath, folderStallBound);
  confineBeforeTheNetwork(folder, request.fetchOptions, channelFd);
  const LogWrites log = channelLogWrites();
  std::shared_ptr<const LinkList> link;
  {
    PageFetcher pageFetcher(request.fetchOptions);
    link = pressedLinks(request.name, log, pageFetcher);
  }
  if (!link) {
    send(FrameKind::pressEnded, {});
    return;
  }
  sendLinkList(*link);
  WorkerSlot workers;
  workers.start(link, log, request.fetchOptions, std::move(folder));
  send(FrameKind::pressEnded, {});
  workers.waitForEnd();
}

}  // namespace

int runCaptureProcess(int channelFd) {
  // The window's process ending ends this one, as a signal that removes
  // the part files in flight.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);
  removePartFilesWhenSignalsEnd();
  FrameWriter writer(channelFd);
  channel = &writer;
  routeFailures(sendFailure);

  FrameReader reader(channelFd);
  Frame frame;
  try {
    prepareHttpClient();
    // The window's process closed the socket before a press: nothing to do.
    if (!reader.next(frame)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  const std::optional<PressRequest> request =
      frame.kind == FrameKind::press ? decodePressRequest(frame.payload) : std::nullopt;
  if (!request) {
    reportFailure("pressing 下载: the capture process got no press it could read");
    return 1;
  }
  // "web" is in the window's working folder as it is at the press.
  const UniqueFd workingFolder = reader.takePassed();
  if (!workingFolder || ::fchdir(workingFolder.get()) != 0) {
    reportFailure("pressing 下载: the capture process can't reach the working folder");
    return 1;
  }
  const UniqueFd earlier = request->afterEarlierCapture ? reader.takePassed() : UniqueFd();
  try {
    capture(*request, earlier, channelFd);
  } catch (const std::bad_alloc&) {
    failPress("pressing 下载: out of memory");
  } catch (const std::exception& failure) {
    failPress(failure.what());
  } catch (...) {
    failPress("pressing 下载: an unexpected error ended the press");
  }
  return 0;
}

}  // namespace downweb
