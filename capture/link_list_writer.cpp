#include "capture/link_list_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "capture/diagnostics.h"
#include "capture/failure.h"
#include "capture/system_error.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

// Whether the descriptor's last byte left a line open: a list cut by a failed
// write (a full disk) does, and the next list then starts on a line of its own.
using LineOpen = std::shared_ptr<std::atomic<bool>>;

ListPieceWrite descriptorWrite(int fd, const LineOpen& lineOpen) {
  return [fd, lineOpen](std::string_view piece) {
    std::size_t written = 0;
    const int code = writeAll(fd, piece, &written);
    if (written > 0) lineOpen->store(piece[written - 1] != '\n');
    if (code != 0) throw Failure("writing the link list to standard output", writeFailureText(code));
  };
}

// Waits until the line laid out in a memory file has grown, told by a byte
// through `grown`; false once the pipe is closed: the layout is over.
bool waitForGrowth(int grown) {
  char bytes[4096];
  for (;;) {
    const ssize_t got = ::read(grown, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failure("reading the link list from the capture process", systemError(errno));
    return got > 0;
  }
}

// A capture writes every byte of its line: a file with holes (sized past
// what it holds) is no line, and would pour out zero bytes for as long as
// its size says.
bool hasHoles(int file) {
  struct stat status {};
  return ::fstat(file, &status) != 0 || status.st_size > static_cast<off_t>(status.st_blocks) * 512;
}

bool isSealedWhole(int file) {
  const int seals = ::fcntl(file, F_GET_SEALS);
  const int needed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  return seals >= 0 && (seals & needed) == needed;
}

// Hands the line laid out in `file` to `write`, in pieces, as it grows, until
// the layout is over.
void writeLaidOutLine(int file, int grown, const ListPieceWrite& write) {
  const auto broken = [](const std::string& why) {
    return Failure("reading the link list from the capture process", why);
  };
  std::string piece(std::size_t{64} * 1024, '\0');
  off_t offset = 0;
  bool laidOut = false;
  for (;;) {
    if (hasHoles(file)) throw broken("the line's file has holes");
    const ssize_t got = ::pread(file, piece.data(), piece.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw broken(systemError(errno));
    if (got > 0) {
      write(std::string_view(piece.data(), static_cast<std::size_t>(got)));
      offset += got;
    } else if (laidOut) {
      return;
    } else if (!waitForGrowth(grown)) {
      // The pipe is closed: a sealed file is read to its end once more; an
      // unsealed one was never laid out whole, and is read no further.
      if (!isSealedWhole(file)) throw broken("the line ended before it was laid out whole");
      laidOut = true;
    }
  }
}

}  // namespace

// One list handed over: harvested here, or laid out by a capture process.
struct LinkListWriter::List {
  std::shared_ptr<const LinkList> link;
  struct LaidOut {
    UniqueFd line;
    UniqueFd grown;
  };
  std::shared_ptr<LaidOut> laidOut;

  explicit operator bool() const { return link || laidOut; }
  void writeTo(const ListPieceWrite& write) const {
    if (link) {
      writeLinkList(*link, write);
    } else {
      writeLaidOutLine(laidOut->line.get(), laidOut->grown.get(), write);
    }
  }
};

struct LinkListWriter::State {
  explicit State(ListPieceWrite write, LineOpen lineOpen = nullptr)
      : write(std::move(write)), lineOpen(std::move(lineOpen)) {}

  const ListPieceWrite write;
  const LineOpen lineOpen;  // null where `write` isn't a descriptor's
  std::mutex mutex;
  std::condition_variable changed;
  // Lists are numbered from 1 in the order they are handed over; 0 is none.
  std::uint64_t handedOver = 0;
  // The list being written, or taken up next by an idle thread.
  List current;
  std::uint64_t currentNumber = 0;
  // The one list that waits behind it.
  List waiting;
  std::uint64_t waitingNumber = 0;
  bool closing = false;
};

LinkListWriter::LinkListWriter(int fd) {
  auto lineOpen = std::make_shared<std::atomic<bool>>(false);
  start(std::make_shared<State>(descriptorWrite(fd, lineOpen), lineOpen));
}

LinkListWriter::LinkListWriter(ListPieceWrite write) { start(std::make_shared<State>(std::move(write))); }

void LinkListWriter::start(std::shared_ptr<State> state) {
  state_ = std::move(state);
  // Detached, holding its own share of the state: nothing the thread uses
  // goes away under it, at the writer's destruction or the process's end.
  std::thread([state = state_] { writeHandedOverLists(state); }).detach();
}

LinkListWriter::~LinkListWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

void LinkListWriter::write(std::shared_ptr<const LinkList> link) { handOver(List{std::move(link), nullptr}); }

void LinkListWriter::write(UniqueFd line, UniqueFd grown) {
  handOver(List{nullptr, std::make_shared<List::LaidOut>(List::LaidOut{std::move(line), std::move(grown)})});
}

void LinkListWriter::handOver(List link) {
  List dropped;
  {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t number = ++state_->handedOver;
    if (state_->currentNumber == 0) {
      state_->current = std::move(link);
      state_->currentNumber = number;
    } else {
      // Only a list that is still waiting is replaced: the one being written
      // goes on. A reader that stopped reading would otherwise hold every
      // press's list, and its page, for as long as it stays stopped.
      dropped = std::exchange(state_->waiting, std::move(link));
      state_->waitingNumber = number;
    }
  }
  state_->changed.notify_all();
  if (dropped) {
    dropped = List{};  // its memory goes back before anything else
    reportFailure(
        "writing the link list to standard output: an earlier list was dropped, standard output is not read "
        "fast enough");
  }
}

bool LinkListWriter::waitUntilWritten(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->handedOver;
  // Lists are written in order, and only a waiting list, newer than the one
  // being written, is dropped: all up to `target` are settled once the list
  // being written, if any, is newer.
  return state_->changed.wait_for(
      lock, bound, [&] { return state_->currentNumber == 0 || state_->currentNumber > target; });
}

void LinkListWriter::writeHandedOverLists(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->current || state->closing; });
    if (!state->current) return;
    List link = std::exchange(state->current, List{});
    lock.unlock();
    try {
      if (state->lineOpen && state->lineOpen->load()) state->write("\n");
      link.writeTo(state->write);
    } catch (const std::exception& failure) {
      reportFailure(failure.what());  // the list is lost, not the download
    } catch (...) {
      reportFailure("writing the link list to standard output: an unknown failure");
    }
    link = List{};  // the worker may still hold it; this thread is done with it
    lock.lock();
    state->current = std::exchange(state->waiting, List{});
    state->currentNumber = state->current ? state->waitingNumber : 0;
    state->changed.notify_all();
  }
}

}  // namespace downweb
