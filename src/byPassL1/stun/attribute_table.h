#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "byPassL1/stun/stun_types.h"

namespace stun {

// The attributes of one message, by order of appearance and by type, without allocating. A member
// of the reader.
class AttributeTable {
 public:
  static constexpr int kAbsent = -1;

  AttributeTable() { chain_heads_.fill(kAbsent); }

  int size() const { return size_; }

  // False when the table is full.
  bool Add(const StunAttribute& attribute) {
    if (size_ == kCapacity) return false;
    int8_t& head = chain_heads_[attribute.type % kChains];
    entries_[size_] = {attribute, head};
    head = size_++;
    return true;
  }

  // Of a type that is repeated, the last.
  int OrdinalOf(uint16_t type) const {
    int ordinal = chain_heads_[type % kChains];
    while (ordinal != kAbsent && entries_[ordinal].attribute.type != type) {
      ordinal = entries_[ordinal].older;
    }
    return ordinal;
  }

  // Both give null when there is none.
  const StunAttribute* At(int ordinal) const {
    return ordinal >= 0 && ordinal < size_ ? &entries_[ordinal].attribute : nullptr;
  }
  const StunAttribute* Find(uint16_t type) const { return At(OrdinalOf(type)); }

 private:
  static constexpr int kCapacity = 30;
  static constexpr size_t kChains = 53;

  struct Entry {
    StunAttribute attribute;
    int8_t older = kAbsent;  // The next in its chain.
  };

  std::array<Entry, kCapacity> entries_;
  std::array<int8_t, kChains> chain_heads_;
  int8_t size_ = 0;
};

}  // namespace stun
