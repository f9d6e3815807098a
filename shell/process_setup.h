#pragma once
// What the process sets up before anything else runs.

namespace downweb {

// Standard descriptors a launcher left closed are reopened on /dev/null (a
// file or socket opened next would take their numbers); a closed standard
// output or error fails a write instead of ending the program (SIGPIPE). Part
// files are the capture process's: a signal that ends this one ends that one
// too, which removes them (capture_process.h).
void prepareProcess();

}  // namespace downweb
