#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_io.h"
#include "byPassL1/stun/result.h"

namespace stun {

// Bytes with a size and a fixed capacity, in memory of its own or of its creator. Shared by the
// streams over it and their users, all on one thread.
class CBuffer {
 public:
  CBuffer() = default;
  explicit CBuffer(size_t capacity);
  // Without `copy`, `bytes` must outlive the buffer.
  CBuffer(uint8_t* bytes, size_t length, bool copy);
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Each leaves the buffer full. Memory of its own is followed by two zero bytes, which terminate
  // any text in it.
  Result InitWithAllocation(size_t capacity);
  Result InitWithAllocAndCopy(const uint8_t* bytes, size_t length);
  Result InitNoAlloc(uint8_t* bytes, size_t length);
  void Reset();

  Result SetSize(size_t size);

  bool IsValid() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  base::ByteSpan bytes() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
};

using SharedBuffer = std::shared_ptr<CBuffer>;

// Null when there is no memory for it.
SharedBuffer AllocateBuffer(size_t capacity);

}  // namespace stun
