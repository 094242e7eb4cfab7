/*
 * Walks a directory tree with a stack of pending directories instead of recursion. Next serves the
 * current listing and, once that runs out, pops a directory and has ListDirectory read it whole,
 * examine its entries and push its subdirectories. GetInfo returns what was found then, so it
 * doesn't reflect later changes.
 */
#include "base/files/file_enumerator.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/logging.h"

namespace base {

bool internal::ReadDirectoryNames(const FilePath& directory, std::vector<std::string>* names) {
  const auto close_stream = [](DIR* stream) { closedir(stream); };
  const std::unique_ptr<DIR, decltype(close_stream)> stream(opendir(directory.value().c_str()));
  if (!stream) return false;
  names->clear();
  while (const dirent* entry = readdir(stream.get())) names->emplace_back(entry->d_name);
  return true;
}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                               StringPiece pattern)
    : recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? std::string() : root_path.Append(pattern).value()),
      pending_directories_{root_path} {}

FilePath FileEnumerator::Next() {
  ++current_entry_;
  // Loops because a listing can come out empty. On the first call the index, raised to 1, is
  // already past the empty entries_.
  while (current_entry_ >= entries_.size()) {
    if (pending_directories_.empty()) return {};
    directory_ = pending_directories_.back().StripTrailingSeparators();
    pending_directories_.pop_back();
    ListDirectory();
  }
  return directory_.Append(entries_[current_entry_].name_);
}

FileEnumerator::FileInfo FileEnumerator::GetInfo() const {
  return current_entry_ < entries_.size() ? entries_[current_entry_] : FileInfo();
}

void FileEnumerator::ListDirectory() {
  entries_.clear();
  current_entry_ = 0;
  std::vector<std::string> names;
  if (!internal::ReadDirectoryNames(directory_, &names)) return;

  for (const std::string& name : names) {
    if (ShouldSkip(name)) continue;
    FileInfo info = Examine(name);
    // A directory is descended even if kDirectories is off, but never "..", which would lead the
    // walk up out of the root.
    if (recursive_ && info.IsDirectory() && name != FilePath::kParentDirectory) {
      pending_directories_.push_back(directory_.Append(name));
    }
    if (file_type_ & (info.IsDirectory() ? kDirectories : kFiles)) {
      entries_.push_back(std::move(info));
    }
  }
}

bool FileEnumerator::ShouldSkip(StringPiece name) const {
  if (name == FilePath::kCurrentDirectory) return true;
  if (name == FilePath::kParentDirectory && !(file_type_ & kIncludeDotDot)) return true;
  // The pattern includes the root, and without FNM_PATHNAME a star also matches separators: root
  // "/a" with "*.d" accepts "/a/x.d/y.d".
  return !pattern_.empty() &&
         fnmatch(pattern_.c_str(), directory_.Append(name).value().c_str(), FNM_NOESCAPE) != 0;
}

FileEnumerator::FileInfo FileEnumerator::Examine(StringPiece name) const {
  FileInfo info;
  info.name_ = FilePath(name);
  const FilePath path = directory_.Append(name);
  const bool follows_links = !(file_type_ & kShowSymbolicLinks);
  if ((follows_links ? stat : lstat)(path.value().c_str(), &info.stat_) != 0) {
    // With links followed, ENOENT is taken for a link without a target, and nothing is logged.
    const bool dangling_link = follows_links && errno == ENOENT;
    PLOG_IF(ERROR, !dangling_link) << "Couldn't stat " << path;
    info.stat_ = {};
  }
  return info;
}

}  // namespace base
