#include "capture/link_list_writer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "capture/diagnostics.h"
#include "capture/failure.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

ListPieceWrite descriptorWrite(int fd) {
  return [fd](std::string_view piece) {
    if (const int code = writeAll(fd, piece); code != 0)
      throw Failure("writing the link list to standard output", writeFailureText(code));
  };
}

}  // namespace

struct LinkListWriter::State {
  explicit State(ListPieceWrite write) : write(std::move(write)) {}

  const ListPieceWrite write;
  std::mutex mutex;
  std::condition_variable changed;
  // Lists are numbered from 1 in the order they are handed over; 0 is none.
  std::uint64_t handedOver = 0;
  // The list being written, or taken up next by an idle thread.
  std::shared_ptr<const LinkList> current;
  std::uint64_t currentNumber = 0;
  // The one list that waits behind it.
  std::shared_ptr<const LinkList> waiting;
  std::uint64_t waitingNumber = 0;
  bool closing = false;
};

LinkListWriter::LinkListWriter(int fd) : LinkListWriter(descriptorWrite(fd)) {}

LinkListWriter::LinkListWriter(ListPieceWrite write) : state_(std::make_shared<State>(std::move(write))) {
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

void LinkListWriter::write(std::shared_ptr<const LinkList> link) {
  std::shared_ptr<const LinkList> dropped;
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
    dropped.reset();  // its memory goes back before anything else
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
    std::shared_ptr<const LinkList> link = std::move(state->current);
    lock.unlock();
    try {
      writeLinkList(*link, state->write);
    } catch (const std::exception& failure) {
      reportFailure(failure.what());  // the list is lost, not the download
    } catch (...) {
      reportFailure("writing the link list to standard output: an unknown failure");
    }
    link.reset();  // the worker may still hold it; this thread is done with it
    lock.lock();
    state->current = std::move(state->waiting);
    state->currentNumber = state->current ? state->waitingNumber : 0;
    state->changed.notify_all();
  }
}

}  // namespace downweb
