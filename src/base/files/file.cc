/*
 * Carries out blocking POSIX operations on the one descriptor a File owns. Initialize closes what
 * was open, lets Open turn the portable flags into open(2) flags and keeps the outcome in
 * error_details_. Reads and writes become small lambdas, which TransferAll repeats until done and
 * TransferOnce uses for a single transfer. System errors reach OSErrorToFileError through errno,
 * which has to be read before another call can change it.
 */
#include "base/files/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/eintr.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/timer/elapsed_timer.h"

namespace base {
namespace {

using Trace = FileTracing::ScopedTrace;

constexpr mode_t kCreationMode = 0600;
constexpr uint32_t kDispositions =
    File::kOpen | File::kCreate | File::kOpenAlways | File::kCreateAlways | File::kOpenTruncated;

// The first match wins, so kOpenTruncated outranks kCreateAlways, which outranks kCreate.
// kOpenAlways adds nothing here, because Open adds O_CREAT for it later.
int CreationFlags(uint32_t flags) {
  if (flags & File::kOpenTruncated) return O_TRUNC;
  if (flags & File::kCreateAlways) return O_CREAT | O_TRUNC;
  return flags & File::kCreate ? O_CREAT | O_EXCL : 0;
}

// kAppend implies writing: with kRead it gives O_RDWR | O_APPEND. Without kWrite or kAppend the
// file is opened read-only, even if kRead is missing.
int AccessFlags(uint32_t flags) {
  int access = O_RDONLY;
  if (flags & (File::kWrite | File::kAppend)) access = flags & File::kRead ? O_RDWR : O_WRONLY;
  if (flags & File::kAppend) access |= O_APPEND;
  // O_NOCTTY keeps the terminal from becoming the controlling one. O_NONBLOCK stays set after the
  // open, so a read with no input waiting fails with EAGAIN.
  if (flags & File::kTerminalDevice) access |= O_NOCTTY | O_NONBLOCK;
  return access;
}

int OpenDescriptor(const FilePath& path, int open_flags) {
  return RetryOnEintr([&] { return open(path.value().c_str(), open_flags, kCreationMode); });
}

// `transfer(done, count)` is a read or write of `count` bytes, after `done` earlier ones.
int TransferOnce(int size, auto transfer) {
  // A negative size would turn into a huge size_t in the system call. This refusal leaves errno as
  // it was.
  if (size < 0) return -1;
  return static_cast<int>(RetryOnEintr([&] { return transfer(0, size); }));
}

// An error after some progress is hidden: with a size of 100, 60 bytes and then an error give 60.
// A size of 0 still makes one system call.
int TransferAll(int size, auto transfer) {
  if (size < 0) return -1;
  int done = 0;
  ssize_t result = 0;
  do {
    result = RetryOnEintr([&] { return transfer(done, size - done); });
    if (result > 0) done += static_cast<int>(result);
  } while (result > 0 && done < size);
  return done > 0 ? done : static_cast<int>(result);
}

auto ReaderAt(int fd, int64_t offset, char* data) {
  return [=](int done, int count) { return pread(fd, data + done, count, offset + done); };
}

auto Reader(int fd, char* data) {
  return [=](int done, int count) { return read(fd, data + done, count); };
}

auto Writer(int fd, const char* data) {
  return [=](int done, int count) { return write(fd, data + done, count); };
}

bool IsOpenForAppending(int fd) {
  const int status = fcntl(fd, F_GETFL);
  return status != -1 && (status & O_APPEND);
}

File::Error SetWholeFileLock(int fd, short type) {
  // The zeroed l_start and l_len cover the file from its start to its end, however far it grows.
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (RetryOnEintr([&] { return fcntl(fd, F_SETLK, &lock); }) == 0) return File::FILE_OK;
  return File::OSErrorToFileError(errno);
}

Time ToTime(const timespec& time) {
  return Time::FromTimeT(time.tv_sec) + TimeDelta::FromMicroseconds(time.tv_nsec / 1000);
}

timespec ToTimeSpec(Time time) {
  const timeval value = time.ToTimeVal();
  return {value.tv_sec, value.tv_usec * 1000};
}

void RecordFlushTime(TimeDelta elapsed) {
  constexpr size_t kBuckets = 50;
  Histogram::FactoryTimeGet("PlatformFile.FlushTime", TimeDelta::FromMilliseconds(1),
                            TimeDelta::FromSeconds(10), kBuckets, HistogramBase::kReportedFlag)
      ->AddTime(elapsed);
}

}  // namespace

void File::Info::FromStat(const struct stat& status) {
  size = status.st_size;
  is_directory = S_ISDIR(status.st_mode);
  is_symbolic_link = S_ISLNK(status.st_mode);
  last_modified = ToTime(status.st_mtim);
  last_accessed = ToTime(status.st_atim);
  creation_time = ToTime(status.st_ctim);
}

int File::MemoryCheckingScopedFD::get() const {
  Check();
  return file_.get();
}

// The checksum covers the descriptor's value, so it is renewed after release empties file_;
// otherwise the next Check would end the process.
int File::MemoryCheckingScopedFD::release() {
  Check();
  const int fd = file_.release();
  UpdateChecksum();
  return fd;
}

void File::MemoryCheckingScopedFD::reset(int fd) {
  // Comes first because reset closes the old descriptor, and an overwritten value could close some
  // other file.
  Check();
  file_.reset(fd);
  UpdateChecksum();
}

// The odd multiplier gives different descriptors different checksums modulo 2^32. The increment
// makes zeroed memory fail the check: descriptor 0 needs 1595649551, not 0.
uint32_t File::MemoryCheckingScopedFD::ComputeChecksum() const {
  constexpr uint32_t kMultiplier = 52141;
  constexpr uint32_t kIncrement = 1595649551;
  return static_cast<uint32_t>(file_.get()) * kMultiplier + kIncrement;
}

void File::MemoryCheckingScopedFD::Check() const {
  const uint32_t computed_checksum = ComputeChecksum();
  CHECK_EQ(file_memory_checksum_, computed_checksum) << "corrupted fd memory";
}

File::File(const FilePath& path, uint32_t flags) { Initialize(path, flags); }

File::File(int descriptor) : error_details_(FILE_OK) { file_.reset(descriptor); }

File::File(RValue other) noexcept { *this = std::move(other); }

// Without the self-check, Close would throw away the very descriptor to be moved. Afterwards
// `other` is invalid but keeps its error, created and async values.
File& File::operator=(RValue other) noexcept {
  if (this == &other) return *this;
  Close();
  file_.reset(other.TakePlatformFile());
  tracing_path_ = std::move(other.tracing_path_);
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() { Close(); }

File File::CreateForAsyncHandle(int descriptor) {
  File file(descriptor);
  file.async_ = true;
  return file;
}

// Can be called again on an open File: the old descriptor is closed first, even if the new path is
// then refused.
void File::Initialize(const FilePath& path, uint32_t flags) {
  Close();
  created_ = false;
  if (path.ReferencesParent()) {
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  if (FileTracing::IsCategoryEnabled()) tracing_path_ = path;
  const Trace trace("File::Initialize", *this);
  error_details_ = Open(path, flags);
}

File::Error File::Open(const FilePath& path, uint32_t flags) {
  if (!(flags & kDispositions)) {
    errno = EOPNOTSUPP;
    return FILE_ERROR_FAILED;
  }
  const int open_flags = CreationFlags(flags) | AccessFlags(flags);
  // kCreateAlways counts as creating even when it truncated a file that was there.
  bool creates = flags & (kCreate | kCreateAlways);
  int fd = OpenDescriptor(path, open_flags);
  // The second open follows any failure of the first, and its errno is the one reported. If
  // another process makes the file in between, a plain kOpenAlways opens that file, while O_EXCL
  // fails with EEXIST.
  if (fd < 0 && (flags & kOpenAlways)) {
    const bool exclusive = flags & (kExclusiveRead | kExclusiveWrite);
    fd = OpenDescriptor(path, open_flags | O_CREAT | (exclusive ? O_EXCL : 0));
    creates = true;
  }
  if (fd < 0) return OSErrorToFileError(errno);

  // The data stay usable until the last descriptor for the file is closed. The result of unlink is
  // ignored.
  if (flags & kDeleteOnClose) unlink(path.value().c_str());
  created_ = creates;
  async_ = flags & kAsync;
  file_.reset(fd);
  return FILE_OK;
}

void File::Close() {
  if (!IsValid()) return;
  const Trace trace("File::Close", *this);
  file_.reset();
}

// dup shares the file position, so a Seek through either File moves both. The copy takes over
// async_ but reports created() as false.
File File::Duplicate() const {
  if (!IsValid()) return File();
  const Trace trace("File::Duplicate", *this);
  const int copy = dup(file_.get());
  if (copy < 0) return File(OSErrorToFileError(errno));
  return async_ ? CreateForAsyncHandle(copy) : File(copy);
}

int File::Read(int64_t offset, char* data, int size) {
  const Trace trace("File::Read", *this, size);
  return TransferAll(size, ReaderAt(file_.get(), offset, data));
}

int File::ReadAtCurrentPos(char* data, int size) {
  const Trace trace("File::ReadAtCurrentPos", *this, size);
  return TransferAll(size, Reader(file_.get(), data));
}

int File::Write(int64_t offset, const char* data, int size) {
  const int fd = file_.get();
  // Asks the descriptor, not the open flags, as it may have come from outside. The check precedes
  // the trace because WriteAtCurrentPos makes its own.
  if (IsOpenForAppending(fd)) return WriteAtCurrentPos(data, size);
  const Trace trace("File::Write", *this, size);
  return TransferAll(
      size, [&](int done, int count) { return pwrite(fd, data + done, count, offset + done); });
}

int File::WriteAtCurrentPos(const char* data, int size) {
  const Trace trace("File::WriteAtCurrentPos", *this, size);
  return TransferAll(size, Writer(file_.get(), data));
}

int File::ReadNoBestEffort(int64_t offset, char* data, int size) {
  const Trace trace("File::ReadNoBestEffort", *this, size);
  return TransferOnce(size, ReaderAt(file_.get(), offset, data));
}

int File::ReadAtCurrentPosNoBestEffort(char* data, int size) {
  const Trace trace("File::ReadAtCurrentPosNoBestEffort", *this, size);
  return TransferOnce(size, Reader(file_.get(), data));
}

int File::WriteAtCurrentPosNoBestEffort(const char* data, int size) {
  const Trace trace("File::WriteAtCurrentPosNoBestEffort", *this, size);
  return TransferOnce(size, Writer(file_.get(), data));
}

// Whence goes to lseek unchanged, so its values have to equal SEEK_SET, SEEK_CUR and SEEK_END.
int64_t File::Seek(Whence whence, int64_t offset) {
  const Trace trace("File::Seek", *this, offset);
  return lseek(file_.get(), offset, whence);
}

// An empty file and a failure both give 0; GetInfo tells them apart.
int64_t File::GetLength() const {
  const Trace trace("File::GetLength", *this);
  struct stat status;
  return fstat(file_.get(), &status) == 0 ? status.st_size : 0;
}

bool File::SetLength(int64_t length) {
  const Trace trace("File::SetLength", *this, length);
  return RetryOnEintr([&] { return ftruncate(file_.get(), length); }) == 0;
}

bool File::SetTimes(Time last_access, Time last_modified) {
  const Trace trace("File::SetTimes", *this);
  const timespec times[] = {ToTimeSpec(last_access), ToTimeSpec(last_modified)};
  return futimens(file_.get(), times) == 0;
}

bool File::GetInfo(Info* info) const {
  const Trace trace("File::GetInfo", *this);
  struct stat status;
  if (fstat(file_.get(), &status) != 0) return false;
  info->FromStat(status);
  return true;
}

// fdatasync may leave out metadata that reading the data back doesn't need, such as the
// modification time. The time taken is recorded for failures too.
bool File::Flush() {
  const Trace trace("File::Flush", *this);
  const ElapsedTimer timer;
  const bool flushed = RetryOnEintr([&] { return fdatasync(file_.get()); }) == 0;
  RecordFlushTime(timer.Elapsed());
  return flushed;
}

// Needs a descriptor open for writing. The lock belongs to the process: closing any of its
// descriptors for the same file drops it, a Duplicate included.
File::Error File::Lock() {
  const Trace trace("File::Lock", *this);
  return SetWholeFileLock(file_.get(), F_WRLCK);
}

File::Error File::Unlock() {
  const Trace trace("File::Unlock", *this);
  return SetWholeFileLock(file_.get(), F_UNLCK);
}

File::Error File::OSErrorToFileError(int error_number) {
  switch (error_number) {
    case EPERM:
    case EACCES:
    case EISDIR:
    case EROFS:
      return FILE_ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY:
      return FILE_ERROR_IN_USE;
    case EEXIST:
      return FILE_ERROR_EXISTS;
    case EIO:
      return FILE_ERROR_IO;
    case ENOENT:
      return FILE_ERROR_NOT_FOUND;
    case EMFILE:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ENOMEM:
      return FILE_ERROR_NO_MEMORY;
    case ENOSPC:
      return FILE_ERROR_NO_SPACE;
    case ENOTDIR:
      return FILE_ERROR_NOT_A_DIRECTORY;
    // Errors without a counterpart are counted by number before they become FILE_ERROR_FAILED.
    default:
      SparseHistogram::FactoryGet("PlatformFile.UnknownErrors.Posix", HistogramBase::kReportedFlag)
          ->Add(error_number);
      return FILE_ERROR_FAILED;
  }
}

std::string File::ErrorToString(Error error) {
  // Indexed by the negated value.
  static constexpr std::array kNames = {
      "FILE_OK",
      "FILE_ERROR_FAILED",
      "FILE_ERROR_IN_USE",
      "FILE_ERROR_EXISTS",
      "FILE_ERROR_NOT_FOUND",
      "FILE_ERROR_ACCESS_DENIED",
      "FILE_ERROR_TOO_MANY_OPENED",
      "FILE_ERROR_NO_MEMORY",
      "FILE_ERROR_NO_SPACE",
      "FILE_ERROR_NOT_A_DIRECTORY",
      "FILE_ERROR_INVALID_OPERATION",
      "FILE_ERROR_SECURITY",
      "FILE_ERROR_ABORT",
      "FILE_ERROR_NOT_A_FILE",
      "FILE_ERROR_NOT_EMPTY",
      "FILE_ERROR_INVALID_URL",
      "FILE_ERROR_IO",
  };
  // The range check keeps the index within the 17 names: -4 gives index 4, FILE_ERROR_NOT_FOUND.
  // The names have to follow the order of the enum.
  return error <= FILE_OK && error >= FILE_ERROR_IO ? kNames[static_cast<size_t>(-error)] : "";
}

}  // namespace base
