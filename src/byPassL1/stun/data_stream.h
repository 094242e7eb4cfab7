#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "byPassL1/stun/buffer.h"

namespace stun {

// A read and write position in a shared buffer; a member of its builder or reader. A write that
// does not fit moves the stream to a larger copy, and other holders keep the old buffer.
class CDataStream {
 public:
  CDataStream() = default;
  explicit CDataStream(SharedBuffer buffer) : buffer_(std::move(buffer)) {}

  void Attach(SharedBuffer buffer, bool truncate);
  void Reset() { *this = CDataStream(); }
  void SetNoGrow(bool no_grow) { no_grow_ = no_grow; }

  Result Read(void* destination, size_t size);
  Result Write(const void* source, size_t size);

  // Both make the capacity at least `capacity`.
  Result Grow(size_t capacity);
  Result SetSizeHint(size_t capacity) { return Grow(capacity); }

  Result SeekDirect(size_t position);
  Result SeekRelative(ptrdiff_t distance);

  Result GetBuffer(SharedBuffer* out) const;
  // Both are valid until the stream grows.
  uint8_t* GetDataPointerUnsafe() const { return buffer_ ? buffer_->data() : nullptr; }
  base::ByteSpan bytes() const { return {GetDataPointerUnsafe(), GetSize()}; }

  size_t GetSize() const { return buffer_ ? buffer_->size() : 0; }
  size_t GetPos() const { return position_; }
  bool IsEOF() const { return position_ >= GetSize(); }

 private:
  SharedBuffer buffer_;
  size_t position_ = 0;
  bool no_grow_ = false;
};

}  // namespace stun
