#include "capture/saved_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "capture/failure.h"
#include "capture/text_escaping.h"

namespace downweb {
namespace {

constexpr std::string_view tempPrefix = ".downweb-part-";

std::string randomToken() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string token(16, ' ');
  for (char& c : token) c = alphabet[pick(generator)];
  return token;
}

std::string systemError(int code) { return std::strerror(code); }

}  // namespace

SavedFile::SavedFile(const std::filesystem::path& folder) {
  // O_EXCL: a file that someone else put there is never opened or truncated.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = folder / (std::string(tempPrefix) + randomToken());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      tempPath_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw Failure("creating a file in " + folder.string(), systemError(errno));
  }
  throw Failure("creating a file in " + folder.string(), "no free temporary name");
}

SavedFile::~SavedFile() {
  if (!committed_) {
    fd_.reset();
    ::unlink(tempPath_.c_str());
  }
}

void SavedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure("writing into " + tempPath_.parent_path().string(), systemError(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void SavedFile::commit(const std::string& path) {
  const std::string what = "saving " + quoteEntry(path);
  // The system would read the name only up to U+0000 and save under a
  // shorter name: refuse it whole instead.
  if (path.find('\0') != std::string::npos) throw Failure(what, "the name holds the character U+0000");
  if (fd_.close() != 0) throw Failure(what, systemError(errno));
  // rename replaces the target itself, never what a link there points to.
  if (std::rename(tempPath_.c_str(), path.c_str()) != 0) throw Failure(what, systemError(errno));
  committed_ = true;
}

}  // namespace downweb
