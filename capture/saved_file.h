#pragma once
// A body on its way into the output folder. It streams into a file inside the
// folder, so memory stays flat however large the body, and only a complete
// body gets its saved name. The file has no name at all until then
// (O_TMPFILE), so not even a forced exit can leave a partial file behind. Only
// on a file system without unnamed files is it a named temporary file
// (".downweb-part-..."), removed if never committed.
//
// A temporary name has a single dot, its first character, and doesn't end
// in ".html"; no saved name looks like that (a saved name either ends in
// ".html" or holds two dots), so no link can overwrite a body in flight.

#include <string>
#include <string_view>

#include "capture/output_folder.h"
#include "capture/part_file_note.h"
#include "capture/unique_fd.h"

namespace downweb {

class SavedFile {
 public:
  // Creates the file inside `folder`, which must outlive it. Throws Failure.
  explicit SavedFile(const OutputFolder& folder);
  ~SavedFile();
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

  // Whether the file has no name yet (O_TMPFILE) rather than a temporary one.
  bool unnamed() const { return tempName_.empty(); }

  // Appends bytes. Throws Failure.
  void write(std::string_view bytes);

  // Closes the file and gives it the name `name` in the folder, replacing what
  // stood there. A name that holds U+0000 is refused whole. Throws Failure;
  // the body is then removed.
  void commit(const std::string& name);

 private:
  void createNamed();
  void linkUnnamed(const std::string& what);
  // Links the unnamed file as `name`; 0 or the errno (EEXIST: name taken).
  int linkAs(const char* name) const;

  const OutputFolder& folder_;
  std::string tempName_;       // empty while unnamed
  PartFileNote partFileNote_;  // tempName_, while it names a part file
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace downweb
