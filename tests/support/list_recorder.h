#pragma once
// Standard output for tests: a link-list writer that keeps what it writes, so
// a test reads the lines a press printed.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "capture/link_list_writer.h"

namespace downweb::test {

class ListRecorder : public LinkListWriter {
 public:
  ListRecorder() : ListRecorder(std::make_shared<Recorded>()) {}

  // Everything written so far, once every list handed over is written.
  std::string str() const {
    if (!waitUntilWritten(std::chrono::seconds(10))) return "(the link list is still being written)";
    std::lock_guard lock(recorded_->mutex);
    return recorded_->text;
  }

 private:
  // Shared with the writer's thread, which may outlive the recorder.
  struct Recorded {
    std::mutex mutex;
    std::string text;
  };

  explicit ListRecorder(std::shared_ptr<Recorded> recorded)
      : LinkListWriter([recorded](std::string_view piece) {
          std::lock_guard lock(recorded->mutex);
          recorded->text.append(piece);
        }),
        recorded_(std::move(recorded)) {}

  std::shared_ptr<Recorded> recorded_;
};

}  // namespace downweb::test
