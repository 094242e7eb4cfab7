/*
 * Packs values into one block of bytes and reads them back. The block is a header that starts with
 * the 32-bit payload size, then the payload, where each field is padded to four bytes. Writes end
 * in Append(), which grows the buffer and updates the stored size; reads end in
 * GetReadPointerAndAdvance(), which checks the bounds. A pickle owns its buffer or is a read-only
 * view of the caller's bytes. An iterator keeps a pointer and an end taken at its construction, so
 * the pickle must outlive it and not be written meanwhile.
 */
#include "base/pickle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"

namespace base {
namespace {

// The first field of every header.
using PayloadSize = uint32_t;

constexpr size_t kAlignment = sizeof(uint32_t);
constexpr size_t kPageSize = 4096;

// Works for any unit, not just powers of two: 5 in units of 4 gives 8.
constexpr size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

size_t StoredPayloadSize(const char* header) {
  PayloadSize size;
  std::memcpy(&size, header, sizeof(size));
  return size;
}

// Large buffers stay a little short of whole pages, to leave room for the header and the allocator.
size_t GrownCapacity(size_t capacity) {
  const size_t doubled = 2 * capacity;
  // A capacity of 1024 simply doubles to 2048, while 4000 doubles to 8000 and becomes 8192 less
  // one kPayloadUnit.
  return doubled > kPageSize ? RoundUp(doubled, kPageSize) - Pickle::kPayloadUnit : doubled;
}

}  // namespace

PickleIterator::PickleIterator(const Pickle& pickle)
    : payload_(pickle.payload()), end_index_(pickle.payload_size()) {}

// Compares with the bytes left instead of adding to the index, so a huge length cannot overflow. A
// failure moves to the end, which makes later reads of one or more bytes fail too.
const char* PickleIterator::GetReadPointerAndAdvance(int num_bytes) {
  if (num_bytes < 0 || std::cmp_greater(num_bytes, end_index_ - read_index_)) {
    read_index_ = end_index_;
    return nullptr;
  }
  const char* const start = payload_ + read_index_;
  const size_t padded = RoundUp(static_cast<size_t>(num_bytes), kAlignment);
  // The last field may lack its padding. Without the cap the index would pass the end and the
  // subtraction above would wrap.
  read_index_ = std::min(read_index_ + padded, end_index_);
  return start;
}

template <typename T>
bool PickleIterator::ReadValue(T* result) {
  const char* const bytes = GetReadPointerAndAdvance(sizeof(T));
  if (!bytes) return false;
  // Fields are aligned to four bytes at most, so an 8-byte value cannot be read through a cast
  // pointer.
  std::memcpy(result, bytes, sizeof(T));
  return true;
}

bool PickleIterator::ReadBool(bool* result) {
  uint8_t first_byte = 0;
  if (!ReadValue(&first_byte)) return false;
  *result = first_byte != 0;
  return true;
}

bool PickleIterator::ReadUInt16(uint16_t* result) { return ReadValue(result); }
bool PickleIterator::ReadInt(int* result) { return ReadValue(result); }
bool PickleIterator::ReadUInt32(uint32_t* result) { return ReadValue(result); }
// The width of long depends on the platform, so writer and reader must agree on it.
bool PickleIterator::ReadLong(long* result) { return ReadValue(result); }
bool PickleIterator::ReadInt64(int64_t* result) { return ReadValue(result); }
bool PickleIterator::ReadUInt64(uint64_t* result) { return ReadValue(result); }
bool PickleIterator::ReadFloat(float* result) { return ReadValue(result); }
bool PickleIterator::ReadDouble(double* result) { return ReadValue(result); }

bool PickleIterator::ReadSizeT(size_t* result) {
  *result = 0;
  return ReadValue(result);
}

bool PickleIterator::ReadString(std::string* result) {
  StringPiece text;
  if (!ReadStringPiece(&text)) return false;
  text.CopyToString(result);
  return true;
}

// The result points into the payload and is valid only as long as those bytes are.
bool PickleIterator::ReadStringPiece(StringPiece* result) {
  const char* data = nullptr;
  int length = 0;
  if (!ReadData(&data, &length)) return false;
  result->set(data, static_cast<size_t>(length));
  return true;
}

// The stored count is in units, not bytes. A count whose byte length does not fit an int fails
// here, and a negative one fails in ReadBytes().
bool PickleIterator::ReadUnits16(StringPiece* bytes) {
  int count = 0;
  int length = 0;
  const char* data = nullptr;
  if (!ReadInt(&count) || __builtin_mul_overflow(count, sizeof(char16), &length) ||
      !ReadBytes(&data, length)) {
    return false;
  }
  bytes->set(data, static_cast<size_t>(length));
  return true;
}

// Copies bytewise, since the bytes of a view may lie at any address.
bool PickleIterator::ReadString16(string16* result) {
  StringPiece bytes;
  if (!ReadUnits16(&bytes)) return false;
  result->resize(bytes.size() / sizeof(char16));
  std::memcpy(result->data(), bytes.data(), bytes.size());
  return true;
}

bool PickleIterator::ReadStringPiece16(StringPiece16* result) {
  StringPiece bytes;
  if (!ReadUnits16(&bytes)) return false;
  result->set(reinterpret_cast<const char16*>(bytes.data()), bytes.size() / sizeof(char16));
  return true;
}

bool PickleIterator::ReadData(const char** data, int* length) {
  *data = nullptr;
  *length = 0;
  int stored_length = 0;
  // The length is set only after its bytes are found, so a failure leaves null and 0.
  if (!ReadInt(&stored_length) || !ReadBytes(data, stored_length)) return false;
  *length = stored_length;
  return true;
}

bool PickleIterator::ReadBytes(const char** data, int length) {
  const char* const bytes = GetReadPointerAndAdvance(length);
  if (!bytes) return false;
  *data = bytes;
  return true;
}

Pickle::Pickle() : Pickle(sizeof(PayloadSize)) {}

// The header always has room for the size field and ends on a four-byte boundary: 6 becomes 8.
Pickle::Pickle(size_t header_size)
    : header_size_(RoundUp(std::max(header_size, sizeof(PayloadSize)), kAlignment)) {
  Resize(kPayloadUnit);
}

// Copies nothing, so `data` must outlive the view. The header size is inferred as what the payload
// leaves over: 20 bytes with a stored size of 12 have a header of 8. Sizes that leave no header,
// or one that is not a multiple of four, are refused.
Pickle::Pickle(const char* data, size_t data_len) : capacity_after_header_(kCapacityReadOnly) {
  if (data_len < sizeof(PayloadSize)) return;
  const size_t payload_size = StoredPayloadSize(data);
  if (payload_size >= data_len || (data_len - payload_size) % kAlignment != 0) return;
  view_ = data;
  header_size_ = data_len - payload_size;
  write_offset_ = payload_size;
}

Pickle::Pickle(const Pickle& other) { *this = other; }

Pickle& Pickle::operator=(const Pickle& other) {
  if (this == &other) return *this;
  // `other` may be a view of this pickle's own bytes, so they live until they are copied.
  const std::vector<char> old_buffer = std::exchange(buffer_, {});
  view_ = nullptr;
  header_size_ = std::max(other.header_size_, sizeof(PayloadSize));
  // Resize() is fatal while the read-only mark is set, so a former view must lose it first.
  capacity_after_header_ = 0;
  write_offset_ = other.write_offset_;
  // The buffer is empty at this point, so all of it is filled with zeros, as Append() requires for
  // its padding.
  Resize(write_offset_);
  std::copy_n(other.data(), other.size(), buffer_.begin());
  return *this;
}

Pickle::~Pickle() = default;

void Pickle::Reserve(size_t length) {
  const size_t needed = write_offset_ + RoundUp(length, kAlignment);
  // With capacity 64, offset 60 and length 10, 72 bytes are needed and 200 are requested.
  if (needed > capacity_after_header_) Resize(2 * capacity_after_header_ + needed);
}

bool Pickle::WriteString(StringPiece value) {
  return std::in_range<int>(value.size()) &&
         WriteData(value.data(), static_cast<int>(value.size()));
}

// Checks the byte length before writing the unit count, so the multiplication in ReadUnits16()
// fits an int.
bool Pickle::WriteString16(StringPiece16 value) {
  const size_t length = value.size() * sizeof(char16);
  return std::in_range<int>(length) && WriteInt(static_cast<int>(value.size())) &&
         Append(value.data(), length);
}

bool Pickle::WriteData(const char* data, int length) {
  return length >= 0 && WriteInt(length) && WriteBytes(data, length);
}

bool Pickle::WriteBytes(const void* data, int length) {
  return length >= 0 && Append(data, static_cast<size_t>(length));
}

// Gives the end of the first pickle, or null while it is incomplete: a header of 8 and a stored
// size of 12 need 20 bytes. `header_size` must be the writer's.
const char* Pickle::FindNext(size_t header_size, const char* start, const char* end) {
  const ptrdiff_t available = end - start;
  if (std::cmp_less(available, std::max(header_size, sizeof(PayloadSize)))) return nullptr;
  const size_t size = header_size + StoredPayloadSize(start);
  return std::cmp_less(available, size) ? nullptr : start + size;
}

// The padding needs no writing: the buffer is zero beyond the payload.
bool Pickle::Append(const void* data, size_t length) {
  const size_t new_size = write_offset_ + RoundUp(length, kAlignment);
  // The header holds the size in 32 bits, so a larger payload is refused before anything changes.
  if (!std::in_range<PayloadSize>(new_size)) return false;
  if (read_only() || new_size > capacity_after_header_) {
    if (!Resize(std::max(GrownCapacity(capacity_after_header_), new_size))) return false;
  }
  std::copy_n(static_cast<const char*>(data), length, buffer_.data() + size());
  write_offset_ = new_size;
  const auto stored_size = static_cast<PayloadSize>(new_size);
  // Storing the size on each append keeps the bytes a complete pickle after every write.
  std::memcpy(buffer_.data(), &stored_size, sizeof(stored_size));
  return true;
}

bool Pickle::Resize(size_t capacity) {
  CHECK_NE(capacity_after_header_, kCapacityReadOnly);
  if (read_only()) return false;
  capacity_after_header_ = RoundUp(capacity, kPayloadUnit);
  // New bytes are zero. The buffer may move, which invalidates pointers into it.
  buffer_.resize(header_size_ + capacity_after_header_);
  return true;
}

}  // namespace base
