#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace base {
namespace {

constexpr int kCopyBufferSize = 32768;
constexpr int kEverythingAsItIs =
    FileEnumerator::kFiles | FileEnumerator::kDirectories | FileEnumerator::kShowSymbolicLinks;

enum class CopyResult { kComplete, kSkippedSomething, kFailed };

bool Fail(int error_number, File::Error* error) {
  if (error) *error = File::OSErrorToFileError(error_number);
  return false;
}

bool DeleteTree(const FilePath& root) {
  std::vector<FilePath> directories = {root};
  FileEnumerator walk(root, true, kEverythingAsItIs);
  for (FilePath entry = walk.Next(); !entry.empty(); entry = walk.Next()) {
    if (walk.GetInfo().IsDirectory()) {
      directories.push_back(entry);
    } else if (unlink(entry.value().c_str()) != 0) {
      return false;
    }
  }
  // Deepest first. Plain reverse iterators, since clang 14 cannot compile the ranges of
  // libstdc++ 12.
  for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
    if (rmdir(directory->value().c_str()) != 0) return false;
  }
  return true;
}

bool IsSameFile(const File& file, const FilePath& path) {
  struct stat a;
  struct stat b;
  return fstat(file.GetPlatformFile(), &a) == 0 && stat(path.value().c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool CopyContents(File& source, File& destination) {
  std::vector<char> buffer(kCopyBufferSize);
  while (true) {
    const int count = source.ReadAtCurrentPos(buffer.data(), kCopyBufferSize);
    if (count <= 0) return count == 0;
    for (int done = 0; done < count;) {
      const int written = destination.WriteAtCurrentPos(buffer.data() + done, count - done);
      if (written <= 0) return false;
      done += written;
    }
  }
}

// False as well when either end cannot be resolved.
bool LiesOutside(const FilePath& to, const FilePath& from) {
  const FilePath real_to = MakeAbsoluteFilePath(PathExists(to) ? to : to.DirName());
  const FilePath real_from = MakeAbsoluteFilePath(from);
  return !real_to.empty() && !real_from.empty() && real_to != real_from &&
         !real_from.IsParent(real_to);
}

// Where the copy of `from` itself goes.
FilePath TopOfCopy(const FilePath& from, const FilePath& to, bool recursive) {
  if (!recursive || !DirectoryExists(to)) return to;
  const FilePath name = from.BaseName();
  // Appending ".." would lead out of the destination.
  const bool is_parent = name.value() == FilePath::kParentDirectory;
  return to.Append(is_parent ? MakeAbsoluteFilePath(from).BaseName() : name);
}

// Only the root "." is no parent of its entries, whose paths are relative to it already.
FilePath RelativeTo(const FilePath& root, const FilePath& entry) {
  FilePath relative;
  return root.AppendRelativePath(entry, &relative) ? relative : entry;
}

CopyResult CopyEntry(const FilePath& entry, mode_t mode, const FilePath& target) {
  if (S_ISDIR(mode)) {
    const mode_t kept_bits = mode & (S_ISVTX | S_IRWXG | S_IRWXO);
    if (mkdir(target.value().c_str(), kept_bits | S_IRWXU) != 0 && errno != EEXIST) {
      const int error = errno;
      LOG(ERROR) << "CopyDirectory() couldn't create directory: " << target << " errno = " << error;
      return CopyResult::kFailed;
    }
    // The walk passes over a directory that it cannot list.
    const bool listable = access(entry.value().c_str(), R_OK) == 0;
    return listable ? CopyResult::kComplete : CopyResult::kSkippedSomething;
  }
  if (!S_ISREG(mode)) {
    LOG(WARNING) << "CopyDirectory() skipping non-regular file: " << entry;
    return CopyResult::kSkippedSomething;
  }
  if (CopyFile(entry, target)) return CopyResult::kComplete;
  LOG(ERROR) << "CopyDirectory() couldn't create file: " << target;
  return CopyResult::kFailed;
}

CopyResult CopyTree(const FilePath& from, const FilePath& to, bool recursive) {
  if (from.value().size() >= PATH_MAX || !LiesOutside(to, from)) return CopyResult::kFailed;
  struct stat status;
  if (stat(from.value().c_str(), &status) != 0) {
    const int error = errno;
    LOG(ERROR) << "CopyDirectory() couldn't stat source directory: " << from
               << " errno = " << error;
    return CopyResult::kFailed;
  }

  const FilePath top = TopOfCopy(from, to, recursive);
  CopyResult result = CopyEntry(from, status.st_mode, top);
  FileEnumerator walk(from, recursive,
                      kEverythingAsItIs & ~(recursive ? 0 : FileEnumerator::kDirectories));
  while (result != CopyResult::kFailed) {
    const FilePath entry = walk.Next();
    if (entry.empty()) break;
    const CopyResult step =
        CopyEntry(entry, walk.GetInfo().stat().st_mode, top.Append(RelativeTo(from, entry)));
    if (step != CopyResult::kComplete) result = step;
  }
  return result;
}

}  // namespace

bool CreateDirectoryAndGetError(const FilePath& full_path, File::Error* error) {
  std::vector<FilePath> chain = {full_path};
  while (chain.back().DirName() != chain.back()) chain.push_back(chain.back().DirName());

  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const FilePath& directory = *it;
    if (DirectoryExists(directory) || mkdir(directory.value().c_str(), S_IRWXU) == 0) continue;
    const int error_number = errno;
    // Another process may have made it just now.
    if (DirectoryExists(directory)) continue;
    const bool file_on_the_way = error_number == EEXIST && directory != full_path;
    return Fail(file_on_the_way ? ENOTDIR : error_number, error);
  }
  return true;
}

bool CreateDirectory(const FilePath& full_path) {
  return CreateDirectoryAndGetError(full_path, nullptr);
}

bool DeleteFile(const FilePath& path, bool recursive) {
  const char* const name = path.value().c_str();
  struct stat status;
  if (lstat(name, &status) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(status.st_mode)) return unlink(name) == 0;
  return recursive ? DeleteTree(path) : rmdir(name) == 0;
}

bool CopyFile(const FilePath& from, const FilePath& to) {
  File source(from, File::kOpen | File::kRead);
  if (!source.IsValid() || IsSameFile(source, to)) return false;
  File destination(to, File::kCreateAlways | File::kWrite);
  return destination.IsValid() && CopyContents(source, destination);
}

bool CopyDirectory(const FilePath& from, const FilePath& to, bool recursive) {
  return CopyTree(from, to, recursive) != CopyResult::kFailed;
}

bool Move(const FilePath& from, const FilePath& to) {
  return !from.ReferencesParent() && !to.ReferencesParent() && internal::MoveUnsafe(from, to);
}

bool internal::MoveUnsafe(const FilePath& from, const FilePath& to) {
  File::Info source;
  File::Info existing;
  if (GetFileInfo(to, &existing) &&
      (!GetFileInfo(from, &source) || source.is_directory != existing.is_directory)) {
    return false;
  }
  if (rename(from.value().c_str(), to.value().c_str()) == 0) return true;
  if (errno != EXDEV || CopyTree(from, to, true) != CopyResult::kComplete) return false;
  DeleteFile(from, true);
  return true;
}

bool ReplaceFile(const FilePath& from, const FilePath& to, File::Error* error) {
  return rename(from.value().c_str(), to.value().c_str()) == 0 || Fail(errno, error);
}

}  // namespace base
