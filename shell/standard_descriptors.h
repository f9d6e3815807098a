#pragma once
// Standard input, output and error that a launcher left closed.

namespace downweb {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Run first
// thing: otherwise the next file or socket opened (the display connection,
// say) takes that number, and the link list or a diagnostic is written into it.
void reopenClosedStandardDescriptors();

}  // namespace downweb
