#pragma once
// Mounts for a test, without touching the machine's own: the test's body
// runs in a child process in a user and mount namespace of its own, where it
// may mount, and its mounts end with it.

#include <functional>
#include <optional>
#include <string>

namespace downweb::test {

// What the body returned, or nothing when the system grants no such
// namespace (then `whyNot` says why, for a skipped test). The body runs in a
// forked child of this process: it reports through its result, not through
// the test's assertions, and whatever it throws becomes "threw: <what>".
std::optional<std::string> runInMountNamespace(const std::function<std::string()>& body, std::string& whyNot);

// As mount(2) with MS_BIND; "" or why it failed.
std::string bindMount(const std::string& from, const std::string& to);
// A fresh tmpfs at `at`; "" or why it failed.
std::string mountTmpfs(const std::string& at);

}  // namespace downweb::test
