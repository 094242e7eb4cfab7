#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_tracing.h"
#include "base/files/scoped_file.h"
#include "base/time/time.h"

namespace base {

// Owns one open file. Used by one thread at a time; every operation blocks.
class File {
 public:
  // An open needs one of the first five. New files get mode 0600.
  enum Flags : uint32_t {
    kOpen = 1 << 0,
    kCreate = 1 << 1,  // Fails when the file exists.
    kOpenAlways = 1 << 2,
    kCreateAlways = 1 << 3,  // Truncates when the file exists.
    kOpenTruncated = 1 << 4,
    kRead = 1 << 5,
    kWrite = 1 << 6,
    kAppend = 1 << 7,
    kExclusiveRead = 1 << 8,  // These two make the creation of `kOpenAlways` exclusive.
    kExclusiveWrite = 1 << 9,
    kAsync = 1 << 10,          // Only recorded.
    kDeleteOnClose = 1 << 13,  // The name goes as soon as the file is open.
    kWriteAttributes = 1 << 14,
    kTerminalDevice = 1 << 16,
  };

  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  enum Whence { kFromBegin = 0, kFromCurrent = 1, kFromEnd = 2 };

  struct Info {
    void FromStat(const struct stat& status);

    int64_t size = 0;
    bool is_directory = false;
    bool is_symbolic_link = false;
    Time last_modified;
    Time last_accessed;
    Time creation_time;  // Really the time of the last change of status.
  };

  using RValue = File&&;

  File() = default;
  File(const FilePath& path, uint32_t flags);
  // Takes ownership.
  explicit File(int descriptor);
  explicit File(Error error) : error_details_(error) {}
  File(RValue other) noexcept;
  File& operator=(RValue other) noexcept;
  ~File();

  static File CreateForAsyncHandle(int descriptor);
  RValue Pass() { return std::move(*this); }

  // Refuses a path that has a ".." component. On failure `error_details` says why.
  void Initialize(const FilePath& path, uint32_t flags);
  void Close();
  File Duplicate() const;

  bool IsValid() const { return file_.get() >= 0; }
  int GetPlatformFile() const { return file_.get(); }
  [[nodiscard]] int TakePlatformFile() { return file_.release(); }

  bool created() const { return created_; }
  bool async() const { return async_; }
  Error error_details() const { return error_details_; }

  // These go on until all is done, the file ends or an error occurs. They return the bytes
  // transferred, or -1 for an error before the first. In append mode `Write` ignores `offset`.
  int Read(int64_t offset, char* data, int size);
  int ReadAtCurrentPos(char* data, int size);
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // These make a single system call.
  int ReadNoBestEffort(int64_t offset, char* data, int size);
  int ReadAtCurrentPosNoBestEffort(char* data, int size);
  int WriteAtCurrentPosNoBestEffort(const char* data, int size);

  // The new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);
  // 0 on failure.
  int64_t GetLength() const;
  bool SetLength(int64_t length);
  bool SetTimes(Time last_access, Time last_modified);
  bool GetInfo(Info* info) const;
  bool Flush();

  // An advisory lock of the whole file against other processes. It does not wait.
  Error Lock();
  Error Unlock();

  static Error OSErrorToFileError(int error_number);
  // Empty for an unknown value.
  static std::string ErrorToString(Error error);

 private:
  friend class FileTracing::ScopedTrace;

  // A descriptor with a checksum, so that a stray write into this object stops the process before
  // it can redirect output into another file.
  class MemoryCheckingScopedFD {
   public:
    MemoryCheckingScopedFD() { UpdateChecksum(); }
    ~MemoryCheckingScopedFD() { Check(); }

    int get() const;
    int release();
    void reset(int fd = -1);

   private:
    uint32_t ComputeChecksum() const;
    void UpdateChecksum() { file_memory_checksum_ = ComputeChecksum(); }
    void Check() const;

    ScopedFD file_;
    uint32_t file_memory_checksum_ = 0;
  };

  Error Open(const FilePath& path, uint32_t flags);

  MemoryCheckingScopedFD file_;
  FilePath tracing_path_;
  FileTracing::ScopedEnabler trace_enabler_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

}  // namespace base
