#pragma once
// What the process sets up before anything else runs.

namespace downweb {

// Standard descriptors a launcher left closed are reopened on /dev/null (a
// file or socket opened next would take their numbers); a closed standard
// output or error fails a write instead of ending the program (SIGPIPE); and
// a signal that ends the program removes the part files in flight first.
void prepareProcess();

}  // namespace downweb
