/*
 * Compares shared byte blocks and takes over callers' vectors and strings as such blocks, with a
 * null front() standing for an empty string or malloc block.
 */
#include "base/memory/ref_counted_memory.h"

#include <algorithm>

namespace base {

bool RefCountedMemory::Equals(const scoped_refptr<RefCountedMemory>& other) const {
  // The sizes are compared first because std::equal reads as many bytes from `other` as this block
  // has.
  return other && size() == other->size() && std::equal(front(), front() + size(), other->front());
}

scoped_refptr<RefCountedBytes> RefCountedBytes::TakeVector(std::vector<uint8_t>* bytes) {
  return MakeRefCounted<RefCountedBytes>(std::exchange(*bytes, {}));
}

scoped_refptr<RefCountedString> RefCountedString::TakeString(std::string* text) {
  auto result = MakeRefCounted<RefCountedString>();
  result->text_.swap(*text);
  return result;
}

const uint8_t* RefCountedString::front() const {
  return text_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(text_.data());
}

const uint8_t* RefCountedMallocedMemory::front() const {
  return length_ == 0 ? nullptr : static_cast<const uint8_t*>(data_.get());
}

}  // namespace base
