#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace base {

using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(const void* data, size_t size) {
  return {static_cast<const uint8_t*>(data), size};
}
inline ByteSpan AsBytes(std::string_view text) { return AsBytes(text.data(), text.size()); }
inline std::string_view AsChars(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Converts between the machine's byte order and `kOrder`, in either direction.
template <std::endian kOrder, std::integral T>
constexpr T ConvertByteOrder(T value) {
  if constexpr (kOrder == std::endian::native || sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
  }
}

// Reads the fields of a wire record from borrowed bytes. A read that does not fit returns false
// and consumes nothing.
template <std::endian kOrder>
class ByteReader {
 public:
  explicit ByteReader(ByteSpan bytes) : rest_(bytes) {}

  template <std::integral T>
  [[nodiscard]] bool Read(T& value) {
    ByteSpan field;
    if (!ReadSpan(sizeof(T), field)) return false;
    std::memcpy(&value, field.data(), sizeof(T));
    value = ConvertByteOrder<kOrder>(value);
    return true;
  }

  [[nodiscard]] bool ReadSpan(size_t size, ByteSpan& field) {
    if (size > rest_.size()) return false;
    field = rest_.first(size);
    rest_ = rest_.subspan(size);
    return true;
  }

  [[nodiscard]] bool ReadString(size_t size, std::string& text) {
    ByteSpan field;
    if (!ReadSpan(size, field)) return false;
    text = AsChars(field);
    return true;
  }

  [[nodiscard]] bool Skip(size_t size) {
    ByteSpan ignored;
    return ReadSpan(size, ignored);
  }

  ByteSpan rest() const { return rest_; }
  size_t remaining() const { return rest_.size(); }

 private:
  ByteSpan rest_;
};

// Writes the fields of a wire record into a borrowed buffer. A write that does not fit is dropped
// with all later ones, and ok() turns false.
template <std::endian kOrder>
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

  // The field's width is named at the call: `Write<uint16_t>(length)`.
  template <std::integral T>
  ByteWriter& Write(std::type_identity_t<T> value) {
    value = ConvertByteOrder<kOrder>(value);
    return WriteBytes(AsBytes(&value, sizeof(T)));
  }

  ByteWriter& WriteBytes(ByteSpan bytes) {
    if (uint8_t* field = Claim(bytes.size())) std::memcpy(field, bytes.data(), bytes.size());
    return *this;
  }

  ByteWriter& WriteZeros(size_t size) {
    if (uint8_t* field = Claim(size)) std::memset(field, 0, size);
    return *this;
  }

  bool ok() const { return ok_; }
  size_t size() const { return size_; }
  ByteSpan written() const { return buffer_.first(size_); }

 private:
  // Null when there is nothing to write or no room for it.
  uint8_t* Claim(size_t size) {
    ok_ = ok_ && size <= buffer_.size() - size_;
    if (!ok_ || size == 0) return nullptr;
    uint8_t* field = buffer_.data() + size_;
    size_ += size;
    return field;
  }

  std::span<uint8_t> buffer_;
  size_t size_ = 0;
  bool ok_ = true;
};

using BigEndianReader = ByteReader<std::endian::big>;
using LittleEndianReader = ByteReader<std::endian::little>;
using BigEndianWriter = ByteWriter<std::endian::big>;
using LittleEndianWriter = ByteWriter<std::endian::little>;

}  // namespace base
