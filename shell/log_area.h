#pragma once
// The two writes to the log area. Each is carried out whole on the GUI thread,
// in call order, wherever it was made.

#include <QPlainTextEdit>
#include <string>

#include "capture/log_writes.h"

namespace downweb {

// Makes `t` writable, replaces its whole content by `text`, makes it read-only.
void showMsg(QPlainTextEdit& t, const std::string& text);

// Makes `t` writable, adds `text` where the last write ended (the end of the
// log, wherever the user has clicked), makes it read-only.
void addMsg(QPlainTextEdit& t, const std::string& text);

// The two writes bound to `t`, callable from any thread, for the core. Call
// on the GUI thread.
LogWrites logWritesFor(QPlainTextEdit& t);

}  // namespace downweb
