#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/stringpiece.h"
#include "base/time/time.h"

namespace base {

// Walks a directory in no particular order, except that a directory comes before its contents.
// Directories that cannot be opened are skipped. Used by one thread at a time.
class FileEnumerator {
 public:
  enum FileType {
    kFiles = 1 << 0,  // Everything that is no directory.
    kDirectories = 1 << 1,
    kIncludeDotDot = 1 << 2,
    kShowSymbolicLinks = 1 << 4,  // Without it, links are followed.
  };

  // An entry that could not be examined looks like an empty file.
  class FileInfo {
   public:
    bool IsDirectory() const { return S_ISDIR(stat_.st_mode); }
    const FilePath& GetName() const { return name_; }
    int64_t GetSize() const { return stat_.st_size; }
    Time GetLastModifiedTime() const { return Time::FromTimeT(stat_.st_mtime); }
    const struct stat& stat() const { return stat_; }

   private:
    friend class FileEnumerator;

    struct stat stat_ = {};
    FilePath name_;
  };

  // `pattern` is a shell pattern for the path below the root. A directory that does not match it is
  // not descended.
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 StringPiece pattern = {});

  // The next entry's full path, or the empty path at the end.
  FilePath Next();
  // Of the entry that `Next` returned last.
  FileInfo GetInfo() const;

 private:
  void ListDirectory();
  bool ShouldSkip(StringPiece name) const;
  FileInfo Examine(StringPiece name) const;

  std::vector<FileInfo> entries_;
  size_t current_entry_ = 0;
  FilePath directory_;
  bool recursive_;
  int file_type_;
  std::string pattern_;
  std::vector<FilePath> pending_directories_;
};

namespace internal {

// The names in a directory, "." and ".." among them. False, with errno set, when it does not open.
bool ReadDirectoryNames(const FilePath& directory, std::vector<std::string>* names);

}  // namespace internal
}  // namespace base
