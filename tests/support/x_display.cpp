/*
 * Starts an Xvfb server and drives it over xcb. The XvfbDisplay constructor blocks until the
 * server has reported its display number, so the name can be connected to as soon as the object
 * exists. xcb buffers requests, so the methods that send events, keys or mappings end with
 * roundTrip, which pushes them out and waits for the server. Typing a symbol that no key gives
 * takes addKeysym first, then typeKeysym.
 */
#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "capture/unique_fd.h"

namespace downweb::test {
namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb allocates replies with malloc and leaves them to the caller, hence free. A null reply stays
// null, for the caller to test.
template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Reads Xvfb's display number, which -displayfd writes once it listens.
std::string readDisplayNumber(int fd) {
  std::string number;
  for (;;) {
    // The 20 seconds bound the wait for each byte. A server that exits also wakes poll, and read
    // then returns 0, which ends in the second error.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) throw std::runtime_error("Xvfb did not start");
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("Xvfb ended at start");
    if (c == '\n') return number;
    number += c;
  }
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for Xvfb");
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ChildOptions options;
  options.arguments = {programOnPath("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                       "800x600x24"};
  // Descriptor 1 in -displayfd is the server's standard output, which is this pipe.
  options.standardOutputFd = writeEnd.get();
  options.diesWithTheTest = true;
  server_ = std::make_unique<ChildProcess>(options);
  // This copy has to go before the read: while a write end is open here, a server that died would
  // give no end of file.
  writeEnd = UniqueFd();
  if (!server_->started()) throw std::runtime_error("Xvfb not started");
  name_ = ":" + readDisplayNumber(readEnd.get());
}

XConnection::XConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("no connection to " + display);
}

XConnection::~XConnection() { xcb_disconnect(connection_); }

std::uint32_t XConnection::atom(const char* name) {
  // The 0 asks the server to create the atom if it doesn't exist yet.
  const auto reply = owned(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  if (!reply) throw std::runtime_error(std::string("no atom ") + name);
  return reply->atom;
}

void XConnection::sendCloseRequest(std::uint32_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom("WM_PROTOCOLS");
  message.data.data32[0] = atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  roundTrip();
}

// Zero finds the first key with no symbol at any level. Other values must match level 0, the
// symbol given without modifiers, because typeKeysym presses none.
std::uint8_t XConnection::keycodeFor(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const std::uint8_t first = setup->min_keycode;
  // Keycodes 8 to 255 make 248, which fits the byte.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
  const auto reply = owned(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr));
  if (!reply) throw std::runtime_error("no keyboard mapping");
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int perKey = reply->keysyms_per_keycode;
  for (int key = 0; key < count; ++key) {
    bool unused = true;
    for (int level = 0; level < perKey; ++level) {
      // The table holds perKey symbols for each key in turn: with 7 per key, key 2 starts at index
      // 14.
      const xcb_keysym_t symbol = symbols[key * perKey + level];
      if (keysym != 0 && level == 0 && symbol == keysym) return static_cast<std::uint8_t>(first + key);
      if (symbol != 0) unused = false;
    }
    if (keysym == 0 && unused) return static_cast<std::uint8_t>(first + key);
  }
  throw std::runtime_error("no key for that symbol");
}

void XConnection::addKeysym(std::uint32_t keysym) {
  const std::uint8_t key = keycodeFor(0);
  const xcb_keysym_t symbols[] = {keysym};
  xcb_change_keyboard_mapping(connection_, 1, key, 1, symbols);
  roundTrip();
}

void XConnection::typeKeysym(std::uint32_t keysym) {
  const std::uint8_t key = keycodeFor(keysym);
  xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  roundTrip();
}

void XConnection::roundTrip() {
  // The server handles a connection's requests in order, so this reply shows that the earlier ones
  // are done; its content doesn't matter.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace downweb::test
