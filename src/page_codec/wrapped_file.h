#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace page_codec {

// A file of the default VFS with a layer on top; by itself it passes everything through. SQLite
// owns it through the handle that it was installed in, and uses it under the connection's mutex.
// Results are SQLite's codes.
class WrappedFile {
 public:
  // The size of the memory that SQLite must provide for a handle.
  static int HandleSize(const sqlite3_vfs* real_vfs);
  // The place inside `handle` for the file of the default VFS.
  static sqlite3_file* RealFileIn(sqlite3_file* handle);
  // Gives `file` to the handle, whose real file is open. Closing the handle destroys it.
  static void Install(sqlite3_file* handle, std::unique_ptr<WrappedFile> file);
  // Null when `handle` is not open or belongs to another VFS.
  static WrappedFile* From(sqlite3_file* handle);

  explicit WrappedFile(sqlite3_file* real) : real_(real) {}
  WrappedFile(const WrappedFile&) = delete;
  WrappedFile& operator=(const WrappedFile&) = delete;
  virtual ~WrappedFile() = default;

  virtual int Read(std::span<uint8_t> bytes, int64_t offset);
  virtual int Write(std::span<const uint8_t> bytes, int64_t offset);
  virtual int Truncate(int64_t size);
  virtual int Lock(int level);
  virtual int FileControl(int op, void* argument);

 private:
  sqlite3_file* const real_;
};

}  // namespace page_codec
