#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

namespace base {

class Pickle;

// Takes values out of a pickle in the order in which they were written. The pickle must outlive it
// and stay unwritten meanwhile. After a read that does not fit, every later read fails too.
class PickleIterator {
 public:
  PickleIterator() = default;
  explicit PickleIterator(const Pickle& pickle);

  bool ReadBool(bool* result);
  bool ReadUInt16(uint16_t* result);
  bool ReadInt(int* result);
  bool ReadUInt32(uint32_t* result);
  bool ReadLong(long* result);
  bool ReadInt64(int64_t* result);
  bool ReadUInt64(uint64_t* result);
  // Stores 0 on failure.
  bool ReadSizeT(size_t* result);
  bool ReadFloat(float* result);
  bool ReadDouble(double* result);
  bool ReadString(std::string* result);
  bool ReadString16(string16* result);

  // The results of these point into the pickle.
  bool ReadStringPiece(StringPiece* result);
  bool ReadStringPiece16(StringPiece16* result);
  bool ReadData(const char** data, int* length);
  bool ReadBytes(const char** data, int length);
  // Null when fewer bytes remain.
  const char* GetReadPointerAndAdvance(int num_bytes);

 private:
  template <typename T>
  bool ReadValue(T* result);
  // Reads a count of 16-bit units and gives the bytes of those units.
  bool ReadUnits16(StringPiece* bytes);

  const char* payload_ = nullptr;
  size_t read_index_ = 0;
  size_t end_index_ = 0;
};

// A growing buffer of values in host byte order, each padded to four bytes, behind a header that
// begins with the size of the payload. Used by one thread at a time.
class Pickle {
 public:
  // Capacity grows in multiples of this.
  static constexpr size_t kPayloadUnit = 64;

  Pickle();
  explicit Pickle(size_t header_size);
  // A read-only view of bytes that must outlive it. Malformed bytes give a view without data.
  Pickle(const char* data, size_t data_len);
  // A copy always owns its bytes and can be written to.
  Pickle(const Pickle& other);
  Pickle& operator=(const Pickle& other);
  virtual ~Pickle();

  // Header and payload together.
  const char* data() const { return read_only() ? view_ : buffer_.data(); }
  size_t size() const { return header_size_ + write_offset_; }

  const char* payload() const { return data() + header_size_; }
  size_t payload_size() const { return write_offset_; }

  // 0 for a view.
  size_t GetTotalAllocatedSize() const { return buffer_.size(); }

  // Makes room for `length` more bytes.
  void Reserve(size_t length);

  bool WriteBool(bool value) { return WriteInt(value ? 1 : 0); }
  bool WriteUInt16(uint16_t value) { return WriteValue(value); }
  bool WriteInt(int value) { return WriteValue(value); }
  bool WriteUInt32(uint32_t value) { return WriteValue(value); }
  bool WriteLong(long value) { return WriteValue(value); }
  bool WriteInt64(int64_t value) { return WriteValue(value); }
  bool WriteUInt64(uint64_t value) { return WriteValue(value); }
  bool WriteSizeT(size_t value) { return WriteValue(value); }
  bool WriteFloat(float value) { return WriteValue(value); }
  bool WriteDouble(double value) { return WriteValue(value); }
  bool WriteString(StringPiece value);
  bool WriteString16(StringPiece16 value);
  // `WriteData` stores the length too. Both refuse a negative one.
  bool WriteData(const char* data, int length);
  bool WriteBytes(const void* data, int length);

  template <size_t kLength>
  bool WriteBytesStatic(const void* data) {
    return Append(data, kLength);
  }

  // Where the pickle at `start` ends, or null when [start, end) does not hold all of it.
  static const char* FindNext(size_t header_size, const char* start, const char* end);

 private:
  static constexpr size_t kCapacityReadOnly = std::numeric_limits<size_t>::max();

  bool read_only() const { return capacity_after_header_ == kCapacityReadOnly; }

  template <typename T>
  bool WriteValue(T value) {
    return WriteBytesStatic<sizeof(T)>(&value);
  }
  bool Append(const void* data, size_t length);
  bool Resize(size_t capacity);

  std::vector<char> buffer_;
  const char* view_ = nullptr;
  size_t header_size_ = 0;
  size_t capacity_after_header_ = 0;
  size_t write_offset_ = 0;
};

}  // namespace base
