#include "capture/saved_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "capture/failure.h"
#include "capture/saved_file_calls.h"
#include "capture/system_error.h"
#include "capture/text_escaping.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

constexpr std::string_view tempPrefix = ".downweb-part-";
constexpr int tempNameAttempts = 16;

std::string tempName() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string name(tempPrefix);
  for (int i = 0; i < 16; ++i) name += alphabet[pick(generator)];
  return name;
}

}  // namespace

SavedFile::SavedFile(const OutputFolder& folder) : folder_(folder) {
  const int fd = savedFileCalls().openAt(folder_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    fd_ = UniqueFd(fd);
    return;
  }
  // How file systems without unnamed files refuse them.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    throw Failure("creating a file in " + folder_.name(), systemError(errno));
  createNamed();
}

SavedFile::~SavedFile() {
  fd_.reset();
  if (!committed_ && !tempName_.empty()) ::unlinkat(folder_.fd(), tempName_.c_str(), 0);
}

void SavedFile::createNamed() {
  const auto turn = folder_.namingTurn();
  // O_EXCL: a file that someone else put there is never opened or truncated.
  for (int attempt = 0; attempt < tempNameAttempts; ++attempt) {
    std::string candidate = tempName();
    const int fd = savedFileCalls().openAt(folder_.fd(), candidate.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      tempName_ = std::move(candidate);
      partFileNote_.set(folder_.fd(), tempName_);
      return;
    }
    if (errno != EEXIST) throw Failure("creating a file in " + folder_.name(), systemError(errno));
  }
  throw Failure("creating a file in " + folder_.name(), "no free temporary name");
}

void SavedFile::write(std::string_view bytes) {
  if (const int code = savedFileCalls().writeAll(fd_.get(), bytes); code != 0)
    throw Failure("writing into " + folder_.name(), writeFailureText(code));
}

void SavedFile::linkUnnamed(const std::string& what) {
  // A link can't replace a name, so the body gets a fresh temporary name
  // first; the rename then replaces the target in one step.
  for (int attempt = 0; attempt < tempNameAttempts; ++attempt) {
    std::string candidate = tempName();
    const int code = linkAs(candidate.c_str());
    if (code == 0) {
      tempName_ = std::move(candidate);
      partFileNote_.set(folder_.fd(), tempName_);
      return;
    }
    if (code != EEXIST) throw Failure(what, systemError(code));
  }
  throw Failure(what, "no free temporary name");
}

int SavedFile::linkAs(const char* name) const {
  const SavedFileCalls& calls = savedFileCalls();
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
  if (calls.linkAt(AT_FDCWD, self, folder_.fd(), name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int code = errno;
  if (code == EEXIST) return code;
  // Without /proc the file itself can be linked, where the system allows it.
  // A name taken is said by this attempt alone, and must be, for the body to
  // replace it.
  if (calls.linkAt(fd_.get(), "", folder_.fd(), name, AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : code;
}

void SavedFile::commit(const std::string& name) {
  const std::string what = "saving " + quoteForDiagnostic(folder_.name() + "/" + name);
  // The system would read the name only up to U+0000 and save under a
  // shorter name: refuse it whole instead.
  if (name.find('\0') != std::string::npos) throw Failure(what, "the name holds the character U+0000");
  const auto turn = folder_.namingTurn();
  if (unnamed()) {
    // A free name (the usual case: the folder starts empty) takes the whole
    // body in one step, no rename after it. A taken one is replaced through
    // a temporary name, so that the later body wins.
    const int code = linkAs(name.c_str());
    if (code == 0) {
      if (fd_.close() != 0) {
        const int closeCode = errno;
        ::unlinkat(folder_.fd(), name.c_str(), 0);
        throw Failure(what, systemError(closeCode));
      }
      committed_ = true;
      return;
    }
    if (code != EEXIST) throw Failure(what, systemError(code));
    linkUnnamed(what);
  }
  if (fd_.close() != 0) throw Failure(what, systemError(errno));
  // renameat replaces the target itself, never what a link there points to.
  if (::renameat(folder_.fd(), tempName_.c_str(), folder_.fd(), name.c_str()) != 0)
    throw Failure(what, systemError(errno));
  partFileNote_.clear();
  committed_ = true;
}

}  // namespace downweb
