#include "byPassL1/stun/stun_message_reader.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "byPassL1/stun/message_digests.h"

namespace stun {
namespace {

constexpr size_t kMaxBodySize = 800;
constexpr size_t kMaxValueSize = 780;
constexpr uint8_t kErrorClassMask = 0x07;

Result CopyAttribute(const StunAttribute* attribute, StunAttribute* out) {
  if (!attribute) return kResultFail;
  if (out) *out = *attribute;
  return kResultOk;
}

}  // namespace

Result GetMappedAddress(const uint8_t* value, size_t length, CSocketAddress* out) {
  if (!value || !out) return kResultInvalidArg;
  base::BigEndianReader reader({value, length});
  uint8_t family = 0;
  uint16_t port = 0;
  base::ByteSpan ip;
  if (!reader.Skip(1) || !reader.Read(family) || !reader.Read(port) ||
      !reader.ReadSpan(family == kFamilyIPv4 ? sizeof(in_addr) : sizeof(in6_addr), ip)) {
    return kResultInvalidArg;
  }
  *out = CSocketAddress::FromIP(ip, port);
  return kResultOk;
}

Result GetXorMappedAddress(const uint8_t* value, size_t length, const StunTransactionId& id,
                           CSocketAddress* out) {
  STUN_RETURN_IF_FAILED(GetMappedAddress(value, length, out));
  out->ApplyStunXorMap(id);
  return kResultOk;
}

CStunMessageReader::State CStunMessageReader::AddBytes(const uint8_t* bytes, size_t size) {
  if (size == 0 || state_ == State::kInvalid) return state_;
  if (Failed(stream_.Write(bytes, size))) return State::kInvalid;
  return state_ = Advance();
}

CStunMessageReader::State CStunMessageReader::Advance() {
  const size_t size = stream_.GetSize();
  if (size < kHeaderSize) return State::kHeaderPending;
  if (state_ == State::kHeaderPending && !ParseHeader()) return State::kInvalid;
  if (size < MessageSize()) return State::kBodyPending;
  return size == MessageSize() && ParseBody() ? State::kComplete : State::kInvalid;
}

bool CStunMessageReader::ParseHeader() {
  base::BigEndianReader reader(stream_.bytes());
  TypeField type;
  uint16_t length = 0;
  base::ByteSpan id;
  uint32_t cookie = 0;
  if (!reader.Read(type.bits) || !reader.Read(length) ||
      !reader.ReadSpan(transaction_id_.size(), id) || !base::BigEndianReader(id).Read(cookie)) {
    return false;
  }
  legacy_ = cookie != kMagicCookie;
  if (!type.IsValid() || length % kAlignment != 0 || (legacy_ && !allow_legacy_)) return false;

  method_ = type.method();
  std::ranges::copy(id, transaction_id_.begin());
  body_length_ = length;
  if (length > kMaxBodySize) return false;
  class_ = type.message_class();
  return true;
}

bool CStunMessageReader::ParseBody() {
  base::BigEndianReader reader(stream_.bytes().subspan(kHeaderSize));
  while (reader.remaining() > 0) {
    StunAttribute attribute;
    if (!reader.Read(attribute.type) || !reader.Read(attribute.size)) return false;
    attribute.offset = static_cast<uint16_t>(MessageSize() - reader.remaining());
    if (attribute.size > kMaxValueSize ||
        !reader.Skip(attribute.size + FillAfter(attribute.size)) || !attributes_.Add(attribute)) {
      return false;
    }
  }
  return true;
}

size_t CStunMessageReader::HowManyBytesNeeded() const {
  if (state_ == State::kHeaderPending) return kHeaderSize - stream_.GetSize();
  return state_ == State::kBodyPending ? MessageSize() - stream_.GetSize() : 0;
}

void CStunMessageReader::GetTransactionId(StunTransactionId* out) const {
  if (out) *out = transaction_id_;
}

Result CStunMessageReader::GetBuffer(SharedBuffer* out) const {
  return out ? stream_.GetBuffer(out) : kResultInvalidArg;
}

Result CStunMessageReader::GetAttributeByType(uint16_t type, StunAttribute* out) const {
  return CopyAttribute(attributes_.Find(type), out);
}

Result CStunMessageReader::GetAttributeByIndex(int index, StunAttribute* out) const {
  return CopyAttribute(attributes_.At(index), out);
}

std::optional<base::ByteSpan> CStunMessageReader::ValueOf(uint16_t type) const {
  const StunAttribute* attribute = attributes_.Find(type);
  if (!attribute) return std::nullopt;
  return stream_.bytes().subspan(attribute->offset, attribute->size);
}

template <std::integral T>
Result CStunMessageReader::GetInteger(uint16_t type, T& out) const {
  const auto value = ValueOf(type);
  if (!value) return kResultFail;
  const bool read = value->size() == sizeof out && base::BigEndianReader(*value).Read(out);
  return read ? kResultOk : kResultUnexpected;
}

Result CStunMessageReader::GetAddressHelper(uint16_t type, CSocketAddress* out) const {
  const auto value = ValueOf(type);
  return value ? stun::GetMappedAddress(value->data(), value->size(), out) : kResultFail;
}

Result CStunMessageReader::GetAddressOrLegacy(uint16_t type, uint16_t legacy_type,
                                              CSocketAddress* out) const {
  return GetAddressHelper(attributes_.Find(type) ? type : legacy_type, out);
}

Result CStunMessageReader::GetMappedAddress(CSocketAddress* out) const {
  return GetAddressHelper(kMappedAddress, out);
}

Result CStunMessageReader::GetXorMappedAddress(CSocketAddress* out) const {
  STUN_RETURN_IF_FAILED(GetAddressOrLegacy(kXorMappedAddress, kLegacyXorMappedAddress, out));
  out->ApplyStunXorMap(transaction_id_);
  return kResultOk;
}

Result CStunMessageReader::GetOtherAddress(CSocketAddress* out) const {
  return GetAddressOrLegacy(kOtherAddress, kChangedAddress, out);
}

Result CStunMessageReader::GetResponseOriginAddress(CSocketAddress* out) const {
  return GetAddressOrLegacy(kResponseOrigin, kSourceAddress, out);
}

Result CStunMessageReader::GetResponsePort(uint16_t* out) const {
  return out ? GetInteger(kResponsePort, *out) : kResultInvalidArg;
}

Result CStunMessageReader::GetChangeRequest(StunChangeRequestAttribute* out) const {
  if (!out) return kResultInvalidArg;
  uint32_t flags = 0;
  const Result result = GetInteger(kChangeRequest, flags);
  out->change_ip = flags & StunChangeRequestAttribute::kChangeIpFlag;
  out->change_port = flags & StunChangeRequestAttribute::kChangePortFlag;
  return result;
}

Result CStunMessageReader::GetPaddingAttributeSize(uint16_t* out) const {
  if (!out) return kResultInvalidArg;
  const StunAttribute* padding = attributes_.Find(kPadding);
  *out = padding ? padding->size : 0;
  return padding ? kResultOk : kResultFail;
}

Result CStunMessageReader::GetErrorCode(uint16_t* out) const {
  if (!out) return kResultInvalidArg;
  base::BigEndianReader reader(ValueOf(kErrorCode).value_or(base::ByteSpan()));
  uint8_t error_class = 0;
  uint8_t number = 0;
  if (!reader.Skip(2) || !reader.Read(error_class) || !reader.Read(number)) return kResultFail;
  *out = (error_class & kErrorClassMask) * 100 + number;
  return kResultOk;
}

Result CStunMessageReader::GetStringAttributeByType(uint16_t type, char* buffer,
                                                    size_t size) const {
  const auto value = ValueOf(type);
  if (!value || !buffer || value->size() >= size) return kResultInvalidArg;
  std::ranges::copy(base::AsChars(*value), buffer);
  buffer[value->size()] = '\0';
  return kResultOk;
}

// Nothing but a fingerprint may follow it, since it would not be protected.
bool CStunMessageReader::IsIntegrityInPlace() const {
  const int last = attributes_.size() - 1;
  const int ordinal = attributes_.OrdinalOf(kMessageIntegrity);
  return ordinal == (attributes_.OrdinalOf(kFingerprint) == last ? last - 1 : last);
}

Result CStunMessageReader::ValidateMessageIntegrity(const uint8_t* key, size_t length) const {
  const StunAttribute* integrity = attributes_.Find(kMessageIntegrity);
  if (state_ != State::kComplete || !integrity) return kResultFail;
  if (!key || length == 0) return kResultInvalidArg;
  IntegrityValue expected;
  if (integrity->size != expected.size() || !IsIntegrityInPlace()) return kResultFail;

  // The sender computed it before it added the fingerprint, and so with a smaller length field.
  const bool fingerprint_follows = attributes_.At(attributes_.size() - 1) != integrity;
  const size_t added_later = fingerprint_follows ? kAttributeHeaderSize + kFingerprintSize : 0;
  const base::ByteSpan covered = stream_.bytes().first(integrity->offset - kAttributeHeaderSize);
  std::array<uint8_t, kHeaderSize + kMaxBodySize> as_sent;
  base::BigEndianWriter writer(as_sent);
  writer.WriteBytes(covered.first(kLengthFieldOffset))
      .Write<uint16_t>(body_length_ - added_later)
      .WriteBytes(covered.subspan(kLengthFieldOffset + sizeof body_length_));
  STUN_RETURN_IF_FAILED(ComputeIntegrity({key, length}, writer.written(), expected));

  const uint8_t* received = ValueOf(kMessageIntegrity)->data();
  return CRYPTO_memcmp(received, expected.data(), expected.size()) == 0 ? kResultOk : kResultFail;
}

Result CStunMessageReader::ValidateMessageIntegrityShort(base::StringPiece password) const {
  const base::ByteSpan key = base::AsBytes(password);
  return ValidateMessageIntegrity(key.data(), key.size());
}

Result CStunMessageReader::ValidateMessageIntegrityLong(base::StringPiece user,
                                                        base::StringPiece realm,
                                                        base::StringPiece password) const {
  if (state_ != State::kComplete) return kResultFail;
  LongTermKey key;
  STUN_RETURN_IF_FAILED(DeriveLongTermKey(user, realm, password, key));
  return ValidateMessageIntegrity(key.data(), key.size());
}

bool CStunMessageReader::IsFingerprintAttributeValid() const {
  uint32_t received = 0;
  if (state_ != State::kComplete || Failed(GetInteger(kFingerprint, received))) return false;
  const size_t covered = MessageSize() - kAttributeHeaderSize - kFingerprintSize;
  return received == ComputeFingerprint(stream_.bytes().first(covered));
}

}  // namespace stun
