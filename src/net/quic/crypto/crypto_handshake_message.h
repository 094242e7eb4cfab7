#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/strings/stringpiece.h"
#include "net/quic/quic_protocol.h"

namespace net {

using QuicTagValueMap = std::map<QuicTag, std::string>;

// A message tag with tag/value entries: a hello, its answer or a public reset. A plain value.
class CryptoHandshakeMessage {
  static_assert(std::endian::native == std::endian::little, "numbers are stored as raw bytes");

 public:
  CryptoHandshakeMessage() = default;
  // A copy starts without the cached serialisation.
  CryptoHandshakeMessage(const CryptoHandshakeMessage& other);
  CryptoHandshakeMessage& operator=(const CryptoHandshakeMessage& other);
  CryptoHandshakeMessage(CryptoHandshakeMessage&&) = default;
  CryptoHandshakeMessage& operator=(CryptoHandshakeMessage&&) = default;

  void Clear();

  QuicTag tag() const { return tag_; }
  void set_tag(QuicTag tag) { tag_ = tag; }
  const QuicTagValueMap& tag_value_map() const { return tag_value_map_; }

  // The setters and Erase keep the cached serialisation; see MarkDirty.
  template <typename T>
  requires std::has_unique_object_representations_v<T>
  void SetValue(QuicTag tag, const T& value) { SetBytes(tag, &value, sizeof(T)); }

  template <typename T>
  requires std::has_unique_object_representations_v<T>
  void SetVector(QuicTag tag, const std::vector<T>& values) {
    SetBytes(tag, values.data(), values.size() * sizeof(T));
  }

  // The list ends at the first tag that is 0.
  template <std::integral... Tags>
  void SetTaglist(QuicTag tag, Tags... tags) {
    std::vector<QuicTag> list;
    for (QuicTag entry : {static_cast<QuicTag>(tags)..., QuicTag{0}}) {
      if (entry == 0) break;
      list.push_back(entry);
    }
    SetVector(tag, list);
  }

  void SetStringPiece(QuicTag tag, base::StringPiece value);
  void Erase(QuicTag tag);

  // Pointers and pieces refer into the message and last until the value changes.
  QuicErrorCode GetTaglist(QuicTag tag, const QuicTag** tags, size_t* count) const;
  bool GetStringPiece(QuicTag tag, base::StringPiece* out) const;
  // The value is a list of items, each behind a 24-bit length.
  QuicErrorCode GetNthValue24(QuicTag tag, unsigned index, base::StringPiece* out) const;

  // The value must have exactly the length asked for. On an error `out` is zeroed.
  QuicErrorCode GetUint32(QuicTag tag, uint32_t* out) const;
  QuicErrorCode GetUint64(QuicTag tag, uint64_t* out) const;
  QuicErrorCode GetPOD(QuicTag tag, void* out, size_t length) const;

  // The serialised size without padding.
  size_t size() const;

  // A shorter message is padded when it is serialised.
  size_t minimum_size() const { return minimum_size_; }
  void set_minimum_size(size_t minimum_size);

  // Serialises on first use and caches the result. Null when there are too many entries.
  const QuicData* GetSerialized() const;
  void MarkDirty();

  // For log lines. Credentials appear only by their length.
  std::string DebugString() const;

 private:
  void SetBytes(QuicTag tag, const void* bytes, size_t length);
  const std::string* Find(QuicTag tag) const;

  QuicTag tag_ = 0;
  QuicTagValueMap tag_value_map_;
  size_t minimum_size_ = 0;
  mutable std::unique_ptr<QuicData> serialized_;
};

}  // namespace net
