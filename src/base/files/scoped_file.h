#pragma once

#include <cstdio>
#include <memory>
#include <utility>

namespace base {
namespace internal {

// Linux frees the descriptor even when a signal interrupts `close`, so that counts as success.
[[nodiscard]] bool CloseDescriptor(int fd);

struct ScopedFDCloseTraits {
  // A failure means that someone else closed our descriptor, which is fatal.
  static void Free(int fd);
};

struct ScopedFILECloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace internal

// Owns one file descriptor, or none. Used by one thread at a time.
class ScopedFD {
 public:
  ScopedFD() = default;
  explicit ScopedFD(int fd) : fd_(fd) {}
  ScopedFD(ScopedFD&& other) noexcept : fd_(other.release()) {}
  ScopedFD& operator=(ScopedFD&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~ScopedFD() { reset(); }

  int get() const { return fd_; }
  bool is_valid() const { return fd_ >= 0; }

  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Aborts when given the descriptor that it already owns.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

using ScopedFILE = std::unique_ptr<FILE, internal::ScopedFILECloser>;

}  // namespace base
