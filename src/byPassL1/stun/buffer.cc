#include "byPassL1/stun/buffer.h"

#include <algorithm>
#include <new>

namespace stun {
namespace {

constexpr size_t kTerminatorSize = 2;
constexpr size_t kMaxCapacity = PTRDIFF_MAX - kTerminatorSize;

}  // namespace

CBuffer::CBuffer(size_t capacity) { InitWithAllocation(capacity); }

CBuffer::CBuffer(uint8_t* bytes, size_t length, bool copy) {
  if (copy) {
    InitWithAllocAndCopy(bytes, length);
  } else {
    InitNoAlloc(bytes, length);
  }
}

Result CBuffer::InitWithAllocation(size_t capacity) {
  Reset();
  if (capacity > kMaxCapacity) return kResultFail;
  try {
    storage_ = std::make_unique<uint8_t[]>(capacity + kTerminatorSize);
  } catch (const std::bad_alloc&) {
    return kResultFail;
  }
  data_ = storage_.get();
  size_ = capacity_ = capacity;
  return kResultOk;
}

Result CBuffer::InitWithAllocAndCopy(const uint8_t* bytes, size_t length) {
  if (!bytes) return InitWithAllocation(0);
  STUN_RETURN_IF_FAILED(InitWithAllocation(length));
  std::copy_n(bytes, length, data_);
  return kResultOk;
}

Result CBuffer::InitNoAlloc(uint8_t* bytes, size_t length) {
  Reset();
  data_ = bytes;
  size_ = capacity_ = bytes ? length : 0;
  return kResultOk;
}

void CBuffer::Reset() {
  storage_.reset();
  data_ = nullptr;
  size_ = capacity_ = 0;
}

Result CBuffer::SetSize(size_t size) {
  if (size > capacity_) return kResultFail;
  size_ = size;
  return kResultOk;
}

SharedBuffer AllocateBuffer(size_t capacity) {
  try {
    auto buffer = std::make_shared<CBuffer>(capacity);
    return buffer->IsValid() ? buffer : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace stun
