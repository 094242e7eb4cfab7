#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"

// Blocking file-system operations. One that fails half-way leaves its partial work in place.

namespace base {

// Reading and writing.

// Reads to the end, whatever size the file reports. False for a path with a ".." component, and for
// a file longer than `max_size`, whose beginning is still stored. `contents` may be null.
bool ReadFileToString(const FilePath& path, std::string* contents,
                      size_t max_size = std::numeric_limits<size_t>::max());

// These return the number of bytes, or -1. `ReadFile` makes one read; `WriteFile` creates the file
// with mode 0640 or truncates it.
int ReadFile(const FilePath& path, char* data, int max_size);
int WriteFile(const FilePath& path, const char* data, int size);

// The file must exist.
bool AppendToFile(const FilePath& path, const char* data, int size);

// True only when all bytes were transferred.
bool WriteFileDescriptor(int fd, const char* data, int size);
bool ReadFromFD(int fd, char* buffer, size_t bytes);

// Streams are null on failure, and the caller's to close.
FILE* OpenFile(const FilePath& path, const char* mode);
FILE* FileToFILE(File file, const char* mode);
bool CloseFile(FILE* file);
// Cuts the file at the stream's position.
bool TruncateFile(FILE* file);

bool ContentsEqual(const FilePath& a, const FilePath& b);
// Ignores carriage returns at the ends of lines.
bool TextContentsEqual(const FilePath& a, const FilePath& b);

// Queries and attributes. All but `IsLink` follow symbolic links.

bool PathExists(const FilePath& path);
bool PathIsWritable(const FilePath& path);
bool DirectoryExists(const FilePath& path);
bool IsLink(const FilePath& path);
bool IsDirectoryEmpty(const FilePath& dir);
int64_t ComputeDirectorySize(const FilePath& root);
bool GetFileInfo(const FilePath& path, File::Info* info);
bool GetFileSize(const FilePath& path, int64_t* size);
bool TouchFile(const FilePath& path, Time last_accessed, Time last_modified);

// The nine bits of 0777; all others stay as they are.
bool GetPosixFilePermissions(const FilePath& path, int* mode);
bool SetPosixFilePermissions(const FilePath& path, int mode);

// True when every step from `base` down to `path` belongs to the owner, is no symbolic link, and
// can be written by nobody but the owner and the given groups.
bool VerifyPathControlledByUser(const FilePath& base, const FilePath& path, uid_t owner_uid,
                                const std::set<gid_t>& group_gids);

// Paths.

// -1 on failure.
int GetMaximumPathComponentLength(const FilePath& path);
bool GetCurrentDirectory(FilePath* path);
bool SetCurrentDirectory(const FilePath& path);
// Resolves links too; empty when the path does not exist.
FilePath MakeAbsoluteFilePath(const FilePath& path);
// The same, but false for a directory.
bool NormalizeFilePath(const FilePath& path, FilePath* normalized);
bool ReadSymbolicLink(const FilePath& symlink, FilePath* target);
bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);

// 0 when `path` is free, else the first N up to 100 for which "name (N).ext" is, else -1. A name is
// free only if it is also free with `suffix` after it.
int GetUniquePathNumber(const FilePath& path, const std::string& suffix);

// Creating, copying, moving and deleting.

// Creates the missing parents too, all with mode 0700. `error` may be null.
bool CreateDirectoryAndGetError(const FilePath& full_path, File::Error* error);
bool CreateDirectory(const FilePath& full_path);

// Never follows links. True when there was nothing to delete.
bool DeleteFile(const FilePath& path, bool recursive);

// Copies the contents only. Refuses to copy a file onto itself.
bool CopyFile(const FilePath& from, const FilePath& to);

// A recursive copy into an existing directory makes a subdirectory there. Links and special files
// are skipped with a warning.
bool CopyDirectory(const FilePath& from, const FilePath& to, bool recursive);

// Between file systems it copies and deletes; if the copy is incomplete, the source stays and the
// result is false. Refuses paths with a ".." component.
bool Move(const FilePath& from, const FilePath& to);

// An atomic rename. `error` may be null.
bool ReplaceFile(const FilePath& from, const FilePath& to, File::Error* error);

// Temporary files and directories, which the caller deletes.

bool GetTempDir(FilePath* path);
FilePath GetHomeDir();
// With `executable`, a directory whose files can be mapped as code.
bool GetShmemTempDir(bool executable, FilePath* path);

bool CreateTemporaryFile(FilePath* path);
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* path);
FILE* CreateAndOpenTemporaryFile(FilePath* path);
FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path);

bool CreateTemporaryDirInDir(const FilePath& base_dir, const std::string& prefix,
                             FilePath* new_dir);
// The name does not use `prefix`.
bool CreateNewTempDirectory(const std::string& prefix, FilePath* new_temp_path);

namespace internal {

// `Move` without the test for "..".
bool MoveUnsafe(const FilePath& from, const FilePath& to);

}  // namespace internal
}  // namespace base
