#include "byPassL1/stun/data_stream.h"

#include <algorithm>

namespace stun {

void CDataStream::Attach(SharedBuffer buffer, bool truncate) {
  if (buffer && truncate) buffer->SetSize(0);
  *this = CDataStream(std::move(buffer));
}

Result CDataStream::Read(void* destination, size_t size) {
  if (position_ > GetSize() || size > GetSize() - position_) return kResultInvalidArg;
  std::ranges::copy(bytes().subspan(position_, size), static_cast<uint8_t*>(destination));
  position_ += size;
  return kResultOk;
}

Result CDataStream::Write(const void* source, size_t size) {
  if (size == 0 || !source) return kResultFail;
  if (size > SIZE_MAX - position_) return kResultOutOfMemory;
  STUN_RETURN_IF_FAILED(Grow(position_ + size));
  std::copy_n(static_cast<const uint8_t*>(source), size, buffer_->data() + position_);
  position_ += size;
  return buffer_->SetSize(std::max(position_, GetSize()));
}

Result CDataStream::Grow(size_t capacity) {
  const size_t old_capacity = buffer_ ? buffer_->capacity() : 0;
  if (old_capacity >= capacity) return kResultOk;
  if (no_grow_) return kResultFail;
  SharedBuffer larger = AllocateBuffer(std::max(2 * old_capacity, capacity));
  if (!larger) return kResultOutOfMemory;
  std::ranges::copy(bytes(), larger->data());
  larger->SetSize(GetSize());
  buffer_ = std::move(larger);
  return kResultOk;
}

Result CDataStream::SeekDirect(size_t position) {
  if (position > GetSize()) return kResultFail;
  position_ = position;
  return kResultOk;
}

// A seek to before the start wraps to beyond the end, and fails as that.
Result CDataStream::SeekRelative(ptrdiff_t distance) {
  return SeekDirect(position_ + static_cast<size_t>(distance));
}

Result CDataStream::GetBuffer(SharedBuffer* out) const {
  if (!out) return kResultFail;
  *out = buffer_;
  return kResultOk;
}

}  // namespace stun
