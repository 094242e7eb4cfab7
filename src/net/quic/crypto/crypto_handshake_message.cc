/*
 * Holds a handshake message as a map from tags to raw bytes, with getters that interpret the bytes
 * and a renderer that turns them into log text. Setters take any bytes, so the typed getters check
 * the length at each read and report a missing and a malformed value as different errors.
 * CryptoFramer supplies the wire form for GetSerialized, which keeps the result, and parses nested
 * messages for the renderer.
 */
#include "net/quic/crypto/crypto_handshake_message.h"

#include <cstring>
#include <optional>

#include "base/log_escape.h"
#include "base/strings/string_number_conversions.h"
#include "net/base/ip_address_number.h"
#include "net/quic/crypto/crypto_framer.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/framing/quic_socket_address_coder.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

// The bytes of the length in front of each item that GetNthValue24 walks over.
constexpr size_t kItemLengthSize = 3;

// Values under these two tags are rendered by size alone, so their bytes stay out of the log text.
constexpr QuicTag kAuthenticationDataTag = kConnectionOptionTagBase + 8;
constexpr QuicTag kTokenTag = kConnectionOptionTagBase + 70;

// Declared early because Render and RenderNestedMessage call each other through RenderKnownValue.
std::string Render(const CryptoHandshakeMessage& message, size_t level);

std::optional<std::string> RenderTagList(const std::string& value) {
  // Nullopt sends the value to the hexadecimal fallback in Render. An empty value is a valid empty
  // list instead and renders as nothing.
  if (value.size() % sizeof(QuicTag) != 0) return std::nullopt;
  std::string text;
  QuicDataReader reader(value);
  for (QuicTag tag = 0; reader.ReadUInt32(&tag);) {
    text.append(text.empty() ? "'" : ",'").append(QuicUtils::TagToString(tag)).append("'");
  }
  return text;
}

std::optional<std::string> RenderNumber(const std::string& value) {
  QuicDataReader reader(value);
  uint32_t number = 0;
  // Only a value of exactly four bytes counts as a number; a shorter or longer one is shown in
  // hexadecimal.
  if (!reader.ReadUInt32(&number) || !reader.IsDoneReading()) return std::nullopt;
  return std::to_string(number);
}

std::optional<std::string> RenderAddress(const std::string& value) {
  QuicSocketAddressCoder coder;
  if (!coder.Decode(value.data(), value.size())) return std::nullopt;
  return IPAddressToStringWithPort(coder.ip(), coder.port());
}

std::optional<std::string> RenderNestedMessage(const std::string& value, size_t level) {
  // A nested message is shorter than the one around it, which also holds a header and an index, so
  // the recursion comes to an end.
  const auto nested = CryptoFramer::ParseMessage(value);
  if (!nested) return std::nullopt;
  return std::string("\n").append(Render(*nested, level));
}

// Nothing for a tag without a form of its own, or a value that does not fit the form.
std::optional<std::string> RenderKnownValue(QuicTag tag, const std::string& value, size_t level) {
  switch (tag) {
    case kPAD:
      return std::string("(").append(std::to_string(value.size())).append(" bytes of padding)");
    case kAuthenticationDataTag:
    case kTokenTag:
      return std::string("(").append(std::to_string(value.size())).append(" bytes)");
    case kSNI:
    case kUAID:
      // Shown as text, but a message can carry any bytes here, hence the escaping.
      return '"' + base::EscapeForLog(value) + '"';
    case kVER:
    case kAEAD:
    case kPDMD:
    case kKEXS:
    case kCOPT:
      return RenderTagList(value);
    case kMSPC:
    case kSWND:
    case kSRBF:
    case kICSL:
    case kIRTT:
    case kCFCW:
    case kSFCW:
      return RenderNumber(value);
    case kCADR:
      return RenderAddress(value);
    case kSCFG:
      return RenderNestedMessage(value, level + 1);
    default:
      return std::nullopt;
  }
}

// A level indents by two spaces. Values are rendered at `level` + 1 and a nested message one
// deeper, so a message inside one at level 0 starts at level 2, four spaces in, below its entry's
// two.
std::string Render(const CryptoHandshakeMessage& message, size_t level) {
  const std::string indent(2 * level, ' ');
  std::string text = indent + QuicUtils::TagToString(message.tag()) + "<\n";
  for (const auto& [tag, value] : message.tag_value_map()) {
    text += indent + "  " + QuicUtils::TagToString(tag) + ": ";
    if (const auto known = RenderKnownValue(tag, value, level + 1)) {
      text += *known;
    } else {
      text.append("0x").append(base::HexEncode(value.data(), value.size()));
    }
    text += '\n';
  }
  return text + indent + ">";
}

}  // namespace

// The serialized form is left out; the copy builds its own when asked.
CryptoHandshakeMessage::CryptoHandshakeMessage(const CryptoHandshakeMessage& other)
    : tag_(other.tag_), tag_value_map_(other.tag_value_map_), minimum_size_(other.minimum_size_) {}

CryptoHandshakeMessage& CryptoHandshakeMessage::operator=(const CryptoHandshakeMessage& other) {
  // The temporary selects the move assignment, without which this would call itself. If copying
  // throws, this message is unchanged.
  return *this = CryptoHandshakeMessage(other);
}

void CryptoHandshakeMessage::Clear() { *this = CryptoHandshakeMessage(); }

void CryptoHandshakeMessage::SetBytes(QuicTag tag, const void* bytes, size_t length) {
  SetStringPiece(tag, {static_cast<const char*>(bytes), length});
}

void CryptoHandshakeMessage::SetStringPiece(QuicTag tag, base::StringPiece value) {
  // Stores a copy and replaces a value already under the tag, so pointers and views that the
  // getters gave out for the old value must not be used afterwards.
  tag_value_map_[tag] = value.as_string();
}

void CryptoHandshakeMessage::Erase(QuicTag tag) { tag_value_map_.erase(tag); }

const std::string* CryptoHandshakeMessage::Find(QuicTag tag) const {
  const auto entry = tag_value_map_.find(tag);
  return entry == tag_value_map_.end() ? nullptr : &entry->second;
}

QuicErrorCode CryptoHandshakeMessage::GetTaglist(QuicTag tag, const QuicTag** tags,
                                                 size_t* count) const {
  *tags = nullptr;
  *count = 0;
  // The outputs are already cleared, so a caller sees an empty list on either error. On success
  // `*tags` points into this message: 12 bytes give 3 tags, in host byte order.
  const std::string* value = Find(tag);
  if (!value) return QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  if (value->size() % sizeof(QuicTag) != 0) return QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
  // Each value has a string to itself, whose storage is at least word-aligned.
  *tags = reinterpret_cast<const QuicTag*>(value->data());
  *count = value->size() / sizeof(QuicTag);
  return QUIC_NO_ERROR;
}

// The result is a view into this message, and `*out` is left alone when the tag is absent.
bool CryptoHandshakeMessage::GetStringPiece(QuicTag tag, base::StringPiece* out) const {
  const std::string* value = Find(tag);
  if (!value) return false;
  *out = *value;
  return true;
}

// The value is a row of items, each behind its own length. Items "hi" and "x" take 5 and 4 bytes:
// index 1 passes over the first and yields "x", while index 2 reaches the end and is not found.
// The walk stops at the requested item, so malformed bytes behind it go unnoticed.
QuicErrorCode CryptoHandshakeMessage::GetNthValue24(QuicTag tag, unsigned index,
                                                    base::StringPiece* out) const {
  const std::string* value = Find(tag);
  if (!value) return QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  QuicDataReader reader(*value);
  for (unsigned i = 0; !reader.IsDoneReading(); ++i) {
    uint64_t length = 0;
    base::StringPiece item;
    if (!reader.ReadUIntN(&length, kItemLengthSize) || !reader.ReadStringPiece(&item, length)) {
      return QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
    }
    if (i == index) {
      *out = item;
      return QUIC_NO_ERROR;
    }
  }
  return QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND;
}

QuicErrorCode CryptoHandshakeMessage::GetUint32(QuicTag tag, uint32_t* out) const {
  return GetPOD(tag, out, sizeof(*out));
}

QuicErrorCode CryptoHandshakeMessage::GetUint64(QuicTag tag, uint64_t* out) const {
  return GetPOD(tag, out, sizeof(*out));
}

// The length must match exactly, so a 4-byte value is an error for GetUint64. On failure the
// output is zeroed, which gives a caller that ignores the result a defined value.
QuicErrorCode CryptoHandshakeMessage::GetPOD(QuicTag tag, void* out, size_t length) const {
  const std::string* value = Find(tag);
  if (!value || value->size() != length) {
    std::memset(out, 0, length);
    return value ? QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER : QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  }
  std::memcpy(out, value->data(), length);
  return QUIC_NO_ERROR;
}

// Serialize allocates by this sum, so it has to follow the wire form. Two values of 3 and 5 bytes
// take 8 for the header, 16 for the index and 8 for themselves, 32 in all. Padding still to be
// added is not included.
size_t CryptoHandshakeMessage::size() const {
  size_t size = kHandshakeHeaderSize;
  for (const auto& [tag, value] : tag_value_map_) size += kHandshakeIndexEntrySize + value.size();
  return size;
}

void CryptoHandshakeMessage::set_minimum_size(size_t minimum_size) {
  if (minimum_size == minimum_size_) return;
  // The minimum decides how much padding the wire form gets, so bytes built under the old one no
  // longer fit.
  MarkDirty();
  minimum_size_ = minimum_size;
}

// The message owns the result, which is valid until MarkDirty or destruction. It is null when
// there are too many entries, and the next call then tries again. The first call writes
// `serialized_` despite being const, so threads must not share a message without locking.
const QuicData* CryptoHandshakeMessage::GetSerialized() const {
  if (!serialized_) serialized_ = CryptoFramer::ConstructHandshakeMessage(*this);
  return serialized_.get();
}

void CryptoHandshakeMessage::MarkDirty() { serialized_.reset(); }

std::string CryptoHandshakeMessage::DebugString() const { return Render(*this, 0); }

}  // namespace net
