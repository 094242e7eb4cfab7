#include "page_codec/wrapped_file.h"

namespace page_codec {
namespace {

// The real file follows it in the same memory.
struct Handle : sqlite3_file {
  WrappedFile* file;
};

WrappedFile* FileOf(sqlite3_file* handle) { return static_cast<Handle*>(handle)->file; }

// Calls the same method of the real file.
template <auto kMethod, typename... Arguments>
int Forward(sqlite3_file* handle, Arguments... arguments) {
  sqlite3_file* const real = WrappedFile::RealFileIn(handle);
  return (real->pMethods->*kMethod)(real, arguments...);
}

int Close(sqlite3_file* handle) {
  const std::unique_ptr<WrappedFile> file(FileOf(handle));
  return Forward<&sqlite3_io_methods::xClose>(handle);
}

int Read(sqlite3_file* handle, void* bytes, int size, sqlite3_int64 offset) {
  return FileOf(handle)->Read({static_cast<uint8_t*>(bytes), static_cast<size_t>(size)}, offset);
}

int Write(sqlite3_file* handle, const void* bytes, int size, sqlite3_int64 offset) {
  return FileOf(handle)->Write({static_cast<const uint8_t*>(bytes), static_cast<size_t>(size)},
                               offset);
}

int Truncate(sqlite3_file* handle, sqlite3_int64 size) { return FileOf(handle)->Truncate(size); }

int Lock(sqlite3_file* handle, int level) { return FileOf(handle)->Lock(level); }

int FileControl(sqlite3_file* handle, int op, void* argument) {
  return FileOf(handle)->FileControl(op, argument);
}

// Version 1 has no memory mapping, which would read past the codec.
constexpr sqlite3_io_methods kMethods = {
    .iVersion = 1,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Forward<&sqlite3_io_methods::xSync>,
    .xFileSize = Forward<&sqlite3_io_methods::xFileSize>,
    .xLock = Lock,
    .xUnlock = Forward<&sqlite3_io_methods::xUnlock>,
    .xCheckReservedLock = Forward<&sqlite3_io_methods::xCheckReservedLock>,
    .xFileControl = FileControl,
    .xSectorSize = Forward<&sqlite3_io_methods::xSectorSize>,
    .xDeviceCharacteristics = Forward<&sqlite3_io_methods::xDeviceCharacteristics>,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

}  // namespace

int WrappedFile::HandleSize(const sqlite3_vfs* real_vfs) {
  return sizeof(Handle) + real_vfs->szOsFile;
}

sqlite3_file* WrappedFile::RealFileIn(sqlite3_file* handle) {
  return reinterpret_cast<sqlite3_file*>(static_cast<Handle*>(handle) + 1);
}

void WrappedFile::Install(sqlite3_file* handle, std::unique_ptr<WrappedFile> file) {
  static_cast<Handle*>(handle)->file = file.release();
  handle->pMethods = &kMethods;
}

WrappedFile* WrappedFile::From(sqlite3_file* handle) {
  return handle && handle->pMethods == &kMethods ? FileOf(handle) : nullptr;
}

int WrappedFile::Read(std::span<uint8_t> bytes, int64_t offset) {
  return real_->pMethods->xRead(real_, bytes.data(), bytes.size(), offset);
}

int WrappedFile::Write(std::span<const uint8_t> bytes, int64_t offset) {
  return real_->pMethods->xWrite(real_, bytes.data(), bytes.size(), offset);
}

int WrappedFile::Truncate(int64_t size) { return real_->pMethods->xTruncate(real_, size); }

int WrappedFile::Lock(int level) { return real_->pMethods->xLock(real_, level); }

int WrappedFile::FileControl(int op, void* argument) {
  return real_->pMethods->xFileControl(real_, op, argument);
}

}  // namespace page_codec
