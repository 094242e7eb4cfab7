#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace net {

static_assert(std::endian::native == std::endian::little, "wire integers are copied as they lie");

// Writes little-endian fields into a borrowed buffer. A write that does not fit returns false.
class QuicDataWriter {
 public:
  QuicDataWriter(size_t capacity, char* buffer) : buffer_(buffer), capacity_(capacity) {}

  char* data() const { return buffer_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  size_t remaining() const { return capacity_ - length_; }

  bool WriteUInt8(uint8_t value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteUInt16(uint16_t value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteUInt32(uint32_t value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteUInt48(uint64_t value) {
    return WriteUInt32(static_cast<uint32_t>(value)) &&
           WriteUInt16(static_cast<uint16_t>(value >> 32));
  }
  bool WriteUInt64(uint64_t value) { return WriteBytes(&value, sizeof(value)); }
  // The low `size` bytes, at most 8.
  bool WriteUIntN(uint64_t value, size_t size) {
    if (size > remaining()) return false;
    char* field = BeginWrite(size);
    for (size_t i = 0; i < size; ++i, value >>= 8) field[i] = static_cast<char>(value);
    return true;
  }
  // Rounds down, and saturates at kUFloat16MaxValue.
  bool WriteUFloat16(uint64_t value);

  bool WriteBytes(const void* data, size_t size) {
    if (size > remaining()) return false;
    if (size > 0) std::memcpy(BeginWrite(size), data, size);
    return true;
  }
  // A 16-bit length and the bytes.
  bool WriteStringPiece16(std::string_view piece);
  bool WriteRepeatedByte(uint8_t byte, size_t count);
  // Fills the rest of the buffer with zeros.
  void WritePadding() { WriteRepeatedByte(0, remaining()); }

 private:
  // Claims `size` bytes that are known to be free.
  char* BeginWrite(size_t size) {
    char* field = buffer_ + length_;
    length_ += size;
    return field;
  }

  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

}  // namespace net
