#pragma once
// The test build of the capture program takes arguments the shipped one
// never gets (its window starts it with none):
//   probe ...          confines itself and tries what a hostile page would
//                      (confinement_probes.h), then ends;
//   stuck-writes       every write of a body blocks for good, as on a disk
//                      that hangs, after "downweb-capture: a write hangs" on
//                      standard error; then captures as usual;
//   no-unnamed-files   the folder's file system has no unnamed files, so
//                      bodies stream into named part files; then captures;
//   reset-hangs        removing "web/.downweb-part-stuck" hangs for 30
//                      seconds, as on a file system that stops answering;
//   thousand-lines     after the press, 1,000 log lines at once, then the
//                      press's end;
//   chatter, too-large-frame, list-without-pipe, list-in-a-pipe,
//   list-with-a-write-end, unknown-frame
//                      a capture gone wrong: after the press it floods the
//                      window with log lines, or breaks the channel's rules.

#include <optional>

namespace downweb::test {

// The exit status for an entry that does all the work itself; nothing when
// the capture goes on as usual.
std::optional<int> runCaptureTestEntry(int argc, char** argv);

}  // namespace downweb::test
