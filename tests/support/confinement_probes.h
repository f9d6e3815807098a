#pragma once
// The test build's "probe" entry: the capture's confinement tried from the
// inside. It opens `web` in the working folder it is given, keeps only the
// descriptors and takes the confinement that the capture takes, then tries
// what a hostile page would have it do, and what a capture needs, printing
// one line for each on standard output:
//   <name> allowed
//   <name> refused <errno name>
// after lines saying what is in force ("landlock-abi 6", "seccomp yes",
// "no-new-privileges yes"). Arguments, each a flag and its value:
//   --work DIR      the working folder, holding web (prepared by the test)
//   --home DIR      a home folder holding .ssh/id_ed25519
//   --tmp DIR       a scratch folder outside the working folder
//   --unix PATH     a listening UNIX socket
//   --parent PID    the process that started this one
//   --ca FILE       a CA file, readable beside the system's
//   --port N        a port listening on 127.0.0.1
//   --abi-cap N     Landlock as if the kernel's ABI were at most N (optional)

namespace downweb::test {

// The exit status: 0 once every line is printed, 2 for bad arguments or a
// setup that failed before confinement.
int runConfinementProbes(int argc, char** argv);

}  // namespace downweb::test
