#pragma once
// The capture process's own work: it waits for one press from the window's
// process, empties "web", confines itself, and then does everything that
// touches a byte from the network: the page's fetch, decoding and harvest,
// and the download worker's fetches and saves. What the window shows and
// prints goes back over the socket (capture_channel.h). One process serves
// one press and ends with its download; the window ends it sooner with
// SIGKILL when a new press or the close needs it gone.

namespace downweb {

// The channel's descriptor, as the window's process starts the capture.
inline constexpr int captureChannelFd = 3;

// Runs the capture on the socket `channelFd`; returns the exit status.
int runCaptureProcess(int channelFd);

}  // namespace downweb
