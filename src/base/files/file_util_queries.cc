#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/eintr.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"

namespace base {
namespace {

constexpr mode_t kPermissionBits = 0777;
constexpr int kMaxUniqueNumber = 100;

// On the heap, because the stacks of the module threads are small.
std::vector<char> PathBuffer() { return std::vector<char>(PATH_MAX); }

// Null when the entry is under the user's control.
const char* WhyNotControlled(const struct stat& status, uid_t owner_uid,
                             const std::set<gid_t>& group_gids) {
  if (S_ISLNK(status.st_mode)) return " is a symbolic link.";
  if (status.st_uid != owner_uid) return " is owned by the wrong user.";
  if ((status.st_mode & S_IWGRP) && !group_gids.contains(status.st_gid)) {
    return " is writable by an unprivileged group.";
  }
  return status.st_mode & S_IWOTH ? " is writable by any user." : nullptr;
}

bool VerifyEntry(const FilePath& path, uid_t owner_uid, const std::set<gid_t>& group_gids) {
  struct stat status;
  if (lstat(path.value().c_str(), &status) != 0) {
    PLOG(ERROR) << "Failed to get information on path " << path;
    return false;
  }
  const char* const reason = WhyNotControlled(status, owner_uid, group_gids);
  LOG_IF(ERROR, reason) << "Path " << path << reason;
  return !reason;
}

}  // namespace

bool PathExists(const FilePath& path) { return access(path.value().c_str(), F_OK) == 0; }

bool PathIsWritable(const FilePath& path) { return access(path.value().c_str(), W_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat status;
  return stat(path.value().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsLink(const FilePath& path) {
  struct stat status;
  return lstat(path.value().c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool IsDirectoryEmpty(const FilePath& dir) {
  return FileEnumerator(dir, false, FileEnumerator::kFiles | FileEnumerator::kDirectories)
      .Next()
      .empty();
}

int64_t ComputeDirectorySize(const FilePath& root) {
  int64_t size = 0;
  FileEnumerator files(root, true, FileEnumerator::kFiles);
  while (!files.Next().empty()) size += files.GetInfo().GetSize();
  return size;
}

bool GetFileInfo(const FilePath& path, File::Info* info) {
  struct stat status;
  if (stat(path.value().c_str(), &status) != 0) return false;
  info->FromStat(status);
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  File::Info info;
  if (!GetFileInfo(path, &info)) return false;
  *size = info.size;
  return true;
}

bool TouchFile(const FilePath& path, Time last_accessed, Time last_modified) {
  File file(path, File::kOpen | File::kWriteAttributes);
  return file.IsValid() && file.SetTimes(last_accessed, last_modified);
}

bool GetPosixFilePermissions(const FilePath& path, int* mode) {
  struct stat status;
  if (stat(path.value().c_str(), &status) != 0) return false;
  *mode = static_cast<int>(status.st_mode & kPermissionBits);
  return true;
}

bool SetPosixFilePermissions(const FilePath& path, int mode) {
  struct stat status;
  if (stat(path.value().c_str(), &status) != 0) return false;
  const mode_t updated =
      (status.st_mode & ~kPermissionBits) | (static_cast<mode_t>(mode) & kPermissionBits);
  return RetryOnEintr([&] { return chmod(path.value().c_str(), updated); }) == 0;
}

bool VerifyPathControlledByUser(const FilePath& base, const FilePath& path, uid_t owner_uid,
                                const std::set<gid_t>& group_gids) {
  FilePath below_base;
  if (base != path && !base.AppendRelativePath(path, &below_base)) {
    LOG(ERROR) << "Path " << path << " does not lie within " << base;
    return false;
  }
  std::vector<std::string> steps;
  below_base.GetComponents(&steps);
  FilePath current = base;
  for (const std::string& step : steps) {
    if (!VerifyEntry(current, owner_uid, group_gids)) return false;
    current = current.Append(step);
  }
  return VerifyEntry(current, owner_uid, group_gids);
}

int GetMaximumPathComponentLength(const FilePath& path) {
  return static_cast<int>(pathconf(path.value().c_str(), _PC_NAME_MAX));
}

bool GetCurrentDirectory(FilePath* path) {
  std::vector<char> buffer = PathBuffer();
  if (!getcwd(buffer.data(), buffer.size())) return false;
  *path = FilePath(buffer.data());
  return true;
}

bool SetCurrentDirectory(const FilePath& path) { return chdir(path.value().c_str()) == 0; }

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  std::vector<char> buffer = PathBuffer();
  return FilePath(realpath(path.value().c_str(), buffer.data()));
}

bool NormalizeFilePath(const FilePath& path, FilePath* normalized) {
  const FilePath resolved = MakeAbsoluteFilePath(path);
  File::Info info;
  if (!GetFileInfo(resolved, &info) || info.is_directory) return false;
  *normalized = resolved;
  return true;
}

bool ReadSymbolicLink(const FilePath& symlink, FilePath* target) {
  std::vector<char> buffer = PathBuffer();
  const ssize_t length = readlink(symlink.value().c_str(), buffer.data(), buffer.size());
  *target = length > 0 ? FilePath({buffer.data(), static_cast<size_t>(length)}) : FilePath();
  return length > 0;
}

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink) {
  return ::symlink(target.value().c_str(), symlink.value().c_str()) == 0;
}

int GetUniquePathNumber(const FilePath& path, const std::string& suffix) {
  for (int number = 0; number <= kMaxUniqueNumber; ++number) {
    const FilePath candidate =
        number == 0 ? path : path.InsertBeforeExtensionASCII(StringPrintf(" (%d)", number));
    if (!PathExists(candidate) && !PathExists(FilePath(candidate.value() + suffix))) return number;
  }
  return -1;
}

}  // namespace base
