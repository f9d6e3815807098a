#include "capture/link_list_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
  std::deque<std::shared_ptr<const LinkList>> queue;
  std::size_t handedOver = 0;
  std::size_t written = 0;
  bool closing = false;
};

LinkListWriter::LinkListWriter(int fd) : LinkListWriter(descriptorWrite(fd)) {}

LinkListWriter::LinkListWriter(ListPieceWrite write) : state_(std::make_shared<State>(std::move(write))) {
  // Detached, holding its own share of the state: nothing the thread uses
  // goes away under it, at the writer's destruction or the process's end.
  std::thread([state = state_] { writeQueuedLists(state); }).detach();
}

LinkListWriter::~LinkListWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

void LinkListWriter::write(std::shared_ptr<const LinkList> link) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(link));
    ++state_->handedOver;
  }
  state_->changed.notify_all();
}

bool LinkListWriter::waitUntilWritten(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  const std::size_t target = state_->handedOver;
  return state_->changed.wait_for(lock, bound, [&] { return state_->written >= target; });
}

void LinkListWriter::writeQueuedLists(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->queue.empty() || state->closing; });
    if (state->queue.empty()) return;
    std::shared_ptr<const LinkList> link = std::move(state->queue.front());
    state->queue.pop_front();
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
    ++state->written;
    state->changed.notify_all();
  }
}

}  // namespace downweb
