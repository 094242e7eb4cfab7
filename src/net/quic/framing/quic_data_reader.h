#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace net {

static_assert(std::endian::native == std::endian::little, "wire integers are copied as they lie");

// Reads little-endian fields from borrowed bytes. A read that does not fit returns false, leaves
// its destination untouched and exhausts the reader.
class QuicDataReader {
 public:
  QuicDataReader(const char* data, size_t length) : rest_(data, length) {}
  explicit QuicDataReader(std::string_view data) : rest_(data) {}

  bool ReadUInt8(uint8_t* result) { return ReadBytes(result, sizeof(*result)); }
  bool ReadUInt16(uint16_t* result) { return ReadBytes(result, sizeof(*result)); }
  bool ReadUInt32(uint32_t* result) { return ReadBytes(result, sizeof(*result)); }
  bool ReadUInt64(uint64_t* result) { return ReadBytes(result, sizeof(*result)); }
  // An integer of `size` bytes, at most 8.
  bool ReadUIntN(uint64_t* result, size_t size) {
    std::string_view bytes;
    if (!ReadStringPiece(&bytes, size)) return false;
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i - 1]);
    *result = value;
    return true;
  }
  bool ReadUFloat16(uint64_t* result);

  bool ReadBytes(void* result, size_t size) {
    std::string_view bytes;
    if (!ReadStringPiece(&bytes, size)) return false;
    if (size > 0) std::memcpy(result, bytes.data(), size);
    return true;
  }

  // The pieces are views of the reader's bytes.
  bool ReadStringPiece(std::string_view* result, size_t size) {
    if (!CanRead(size)) return OnFailure();
    *result = {rest_.data(), size};
    rest_.remove_prefix(size);
    return true;
  }
  // A 16-bit length and that many bytes.
  bool ReadStringPiece16(std::string_view* result) {
    uint16_t size = 0;
    return ReadUInt16(&size) && ReadStringPiece(result, size);
  }
  std::string_view ReadRemainingPayload() {
    const std::string_view payload = rest_;
    rest_.remove_prefix(rest_.size());
    return payload;
  }
  std::string_view PeekRemainingPayload() const { return rest_; }

  bool IsDoneReading() const { return rest_.empty(); }
  size_t BytesRemaining() const { return rest_.size(); }
  bool CanRead(size_t size) const { return size <= rest_.size(); }

 private:
  bool OnFailure() {
    ReadRemainingPayload();
    return false;
  }

  std::string_view rest_;
};

}  // namespace net
