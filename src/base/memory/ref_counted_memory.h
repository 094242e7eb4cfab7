#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"

namespace base {

// Bytes that never change, shared between threads by reference counting.
class RefCountedMemory : public RefCountedThreadSafe<RefCountedMemory> {
 public:
  virtual const uint8_t* front() const = 0;
  virtual size_t size() const = 0;

  // False for null.
  bool Equals(const scoped_refptr<RefCountedMemory>& other) const;

 protected:
  friend class RefCountedThreadSafe<RefCountedMemory>;
  virtual ~RefCountedMemory() = default;
};

// Bytes that outlive every reference anyway.
class RefCountedStaticMemory final : public RefCountedMemory {
 public:
  RefCountedStaticMemory(const void* data, size_t length) : data_(data), length_(length) {}

  const uint8_t* front() const override { return static_cast<const uint8_t*>(data_); }
  size_t size() const override { return length_; }

 private:
  ~RefCountedStaticMemory() override = default;

  const void* const data_;
  const size_t length_;
};

// The three below own their bytes, and have a null `front` when they are empty.

class RefCountedBytes final : public RefCountedMemory {
 public:
  RefCountedBytes() = default;
  explicit RefCountedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  RefCountedBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

  // Leaves `bytes` empty.
  static scoped_refptr<RefCountedBytes> TakeVector(std::vector<uint8_t>* bytes);

  const uint8_t* front() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const override { return bytes_.size(); }

 private:
  ~RefCountedBytes() override = default;

  std::vector<uint8_t> bytes_;
};

class RefCountedString final : public RefCountedMemory {
 public:
  // Leaves `text` empty.
  static scoped_refptr<RefCountedString> TakeString(std::string* text);

  const uint8_t* front() const override;
  size_t size() const override { return text_.size(); }

 private:
  ~RefCountedString() override = default;

  std::string text_;
};

class RefCountedMallocedMemory final : public RefCountedMemory {
 public:
  // Takes ownership of a block from `malloc`.
  RefCountedMallocedMemory(void* data, size_t length) : data_(data, &std::free), length_(length) {}

  const uint8_t* front() const override;
  size_t size() const override { return length_; }

 private:
  ~RefCountedMallocedMemory() override = default;

  const std::unique_ptr<void, void (*)(void*)> data_;
  const size_t length_;
};

}  // namespace base
