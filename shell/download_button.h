#pragma once
// Routes a press of the Download button to the press handler.

#include "shell/capture_slot.h"
#include "shell/input_gate.h"
#include "shell/main_window.h"

namespace downweb {

// On each click: the entry's text, exactly as typed, goes to a press of its
// own, and `inputGate` drops the user's input until that press has ended.
void connectDownloadButton(const MainWindowWidgets& widgets, CaptureSlot& presses, InputGate& inputGate);

}  // namespace downweb
