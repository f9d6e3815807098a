#pragma once
// Standard output's one writer. A press hands its link list over and returns
// at once; a thread of the writer's own writes the lists, in the order they
// were handed over and in pieces, so a reader that stops reading (a pipe
// nobody empties) holds that thread, never the window. Such a reader holds at
// most two lists in memory, each with the page it came from: the one being
// written and the newest one, which waits.

#include <chrono>
#include <memory>

#include "capture/link_list.h"
#include "capture/link_list_output.h"
#include "capture/unique_fd.h"

namespace downweb {

class LinkListWriter {
 public:
  // Writes to the descriptor `fd` (standard output, in the program), which it
  // never closes.
  explicit LinkListWriter(int fd);
  // Writes through `write`, which the writer's thread owns from now on.
  explicit LinkListWriter(ListPieceWrite write);
  // Doesn't wait. The thread owns everything it uses: it still writes what
  // was handed over and then ends by itself, or, blocked on a reader that
  // never reads, is abandoned when the process ends.
  ~LinkListWriter();
  LinkListWriter(const LinkListWriter&) = delete;
  LinkListWriter& operator=(const LinkListWriter&) = delete;

  // Hands `link` over for writing; the list is shared, never copied. It
  // waits while an earlier list is being written, and takes the place of a
  // list still waiting, which is dropped with one diagnostic. A list that
  // can't be written (the output is closed) gives one diagnostic and is
  // dropped; the next one is tried again.
  void write(std::shared_ptr<const LinkList> link);

  // The same for a list laid out as its line by a capture process, in the
  // memory file `line`, copied as it grows: each byte through the pipe
  // `grown` says the file grew, and the pipe's close that the layout is
  // over, which the file's seals then say was done whole; a line that ends
  // unsealed is cut, said once on standard error. The writer owns both from
  // now.
  void write(UniqueFd line, UniqueFd grown);

  // Whether every list handed over so far is written (or dropped) within
  // `bound`: an exit can give a reader that reads its last line.
  bool waitUntilWritten(std::chrono::milliseconds bound) const;

 private:
  struct State;
  struct List;
  void handOver(List list);
  void start(std::shared_ptr<State> state);
  static void writeHandedOverLists(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace downweb
