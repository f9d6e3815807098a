#pragma once
// An X server of the test's own (Xvfb), and a connection to it that acts as
// a window manager and the keyboard do: a close request is the ICCCM
// WM_DELETE_WINDOW client message sent to the window, a key comes through
// XTEST as if typed.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace downweb::test {

// Xvfb on a display number that it picks itself among the free ones; ended
// with this object (or the test).
class XvfbDisplay {
 public:
  XvfbDisplay();  // throws std::runtime_error when the server doesn't start
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // What the title bar's × makes a window manager send to `window`.
  void sendCloseRequest(std::uint32_t window);
  // A key press and release of the key that gives `keysym`, through XTEST.
  void typeKeysym(std::uint32_t keysym);
  // Maps a key that has no symbol to `keysym` (a dead key, say), so that
  // typeKeysym can type it; run before the toolkit reads the keymap.
  void addKeysym(std::uint32_t keysym);
  // Returns once the server has handled everything sent before.
  void roundTrip();

 private:
  std::uint32_t atom(const char* name);
  std::uint8_t keycodeFor(std::uint32_t keysym);

  xcb_connection_t* connection_ = nullptr;
};

}  // namespace downweb::test
