#include "byPassL1/stun/stun_message_builder.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/eintr.h"
#include "byPassL1/stun/message_digests.h"

namespace stun {
namespace {

constexpr size_t kUsualMessageSize = 200;
constexpr size_t kMaxAddressValueSize = 20;
constexpr size_t kErrorCodeSize = 4;
constexpr size_t kMaxReasonSize = 127;
constexpr int kLowestErrorCode = 300;
constexpr int kHighestErrorCode = 600;

template <std::integral T>
T ToNetworkOrder(T value) {
  return base::ConvertByteOrder<std::endian::big>(value);
}

}  // namespace

template <std::integral T>
Result CStunMessageBuilder::WriteInteger(std::type_identity_t<T> value) {
  value = ToNetworkOrder(value);
  return stream_.Write(&value, sizeof value);
}

Result CStunMessageBuilder::WriteZeros(size_t size) {
  static constexpr uint8_t kZeros[128] = {};
  while (size > 0) {
    const size_t piece = std::min(size, sizeof kZeros);
    STUN_RETURN_IF_FAILED(stream_.Write(kZeros, piece));
    size -= piece;
  }
  return kResultOk;
}

Result CStunMessageBuilder::AddHeader(StunMessageType method, StunMessageClass message_class) {
  STUN_RETURN_IF_FAILED(stream_.SetSizeHint(kUsualMessageSize));
  STUN_RETURN_IF_FAILED(WriteInteger<uint16_t>(TypeField::Of(method, message_class).bits));
  return WriteInteger<uint16_t>(0);
}

Result CStunMessageBuilder::AddBindingRequestHeader() {
  return AddHeader(StunMessageType::kBinding, StunMessageClass::kRequest);
}

Result CStunMessageBuilder::AddBindingResponseHeader(bool success) {
  return AddHeader(StunMessageType::kBinding,
                   success ? StunMessageClass::kSuccessResponse : StunMessageClass::kErrorResponse);
}

Result CStunMessageBuilder::AddTransactionId(const StunTransactionId& id) {
  transaction_id_ = id;
  return stream_.Write(id.data(), id.size());
}

// The id is the only check on a response, so it must not be guessable.
Result CStunMessageBuilder::AddRandomTransactionId(StunTransactionId* out) {
  StunTransactionId id{};
  base::BigEndianWriter(id).Write<uint32_t>(kMagicCookie);
  const auto random = std::span(id).subspan(sizeof kMagicCookie);
  // The kernel never cuts so small a request short.
  if (base::RetryOnEintr([&] { return getrandom(random.data(), random.size(), 0); }) < 0) {
    return SystemError(errno);
  }
  if (out) *out = id;
  return AddTransactionId(id);
}

Result CStunMessageBuilder::AddAttributeHeader(uint16_t type, size_t length) {
  if (length > UINT16_MAX) return kResultInvalidArg;
  STUN_RETURN_IF_FAILED(WriteInteger<uint16_t>(type));
  return WriteInteger<uint16_t>(length);
}

Result CStunMessageBuilder::AddAttribute(uint16_t type, const void* value, size_t size) {
  if (!value || size == 0) return AddAttributeHeader(type, size);
  const size_t fill = FillAfter(size);
  STUN_RETURN_IF_FAILED(AddAttributeHeader(type, legacy_mode_ ? size + fill : size));
  STUN_RETURN_IF_FAILED(stream_.Write(value, size));
  return WriteZeros(fill);
}

Result CStunMessageBuilder::AddStringAttribute(uint16_t type, base::StringPiece text) {
  return text.empty() ? kResultInvalidArg : AddAttribute(type, text.data(), text.size());
}

Result CStunMessageBuilder::AddErrorCode(int code, base::StringPiece reason) {
  if (reason.size() > kMaxReasonSize || code < kLowestErrorCode || code > kHighestErrorCode) {
    return kResultInvalidArg;
  }
  std::array<uint8_t, kErrorCodeSize + kMaxReasonSize> value;
  base::BigEndianWriter writer(value);
  writer.Write<uint16_t>(0).Write<uint8_t>(code / 100).Write<uint8_t>(code % 100);
  writer.WriteBytes(base::AsBytes(reason));
  return AddAttribute(kErrorCode, value.data(), writer.size());
}

Result CStunMessageBuilder::AddUnknownAttributes(const uint16_t* types, size_t count) {
  if (!types || count == 0) return kResultInvalidArg;
  const size_t size = count * sizeof *types;
  if (!legacy_mode_ || FillAfter(size) == 0) return AddAttribute(kUnknownAttributes, types, size);
  // The legacy form fills an odd list by repeating a type.
  STUN_RETURN_IF_FAILED(AddAttributeHeader(kUnknownAttributes, size + sizeof *types));
  STUN_RETURN_IF_FAILED(stream_.Write(types, size));
  return stream_.Write(&types[count - 1], sizeof *types);
}

Result CStunMessageBuilder::AddResponsePort(uint16_t port) {
  const uint16_t value = ToNetworkOrder(port);
  return AddAttribute(kResponsePort, &value, sizeof value);
}

Result CStunMessageBuilder::AddPaddingAttribute(uint16_t size) {
  const size_t length = size + FillAfter(size);
  STUN_RETURN_IF_FAILED(AddAttributeHeader(kPadding, length));
  return WriteZeros(length);
}

Result CStunMessageBuilder::AddChangeRequest(const StunChangeRequestAttribute& request) {
  uint32_t flags = 0;
  if (request.change_ip) flags |= StunChangeRequestAttribute::kChangeIpFlag;
  if (request.change_port) flags |= StunChangeRequestAttribute::kChangePortFlag;
  const uint32_t value = ToNetworkOrder(flags);
  return AddAttribute(kChangeRequest, &value, sizeof value);
}

Result CStunMessageBuilder::AddMappedAddress(const CSocketAddress& address) {
  return AddMappedAddressImpl(kMappedAddress, address);
}

Result CStunMessageBuilder::AddXorMappedAddress(const CSocketAddress& address) {
  CSocketAddress masked = address;
  masked.ApplyStunXorMap(transaction_id_);
  return AddMappedAddressImpl(legacy_mode_ ? kLegacyXorMappedAddress : kXorMappedAddress, masked);
}

Result CStunMessageBuilder::AddResponseOriginAddress(const CSocketAddress& address) {
  return AddMappedAddressImpl(legacy_mode_ ? kSourceAddress : kResponseOrigin, address);
}

Result CStunMessageBuilder::AddOtherAddress(const CSocketAddress& address) {
  return AddMappedAddressImpl(legacy_mode_ ? kChangedAddress : kOtherAddress, address);
}

Result CStunMessageBuilder::AddMappedAddressImpl(uint16_t type, const CSocketAddress& address) {
  std::array<uint8_t, kMaxAddressValueSize> value;
  base::BigEndianWriter writer(value);
  writer.Write<uint8_t>(0)
      .Write<uint8_t>(address.GetFamily() == AF_INET ? kFamilyIPv4 : kFamilyIPv6)
      .Write<uint16_t>(address.GetPort())
      .WriteBytes(address.ip());
  return AddAttribute(type, value.data(), writer.size());
}

Result CStunMessageBuilder::AddMessageIntegrityShortTerm(base::StringPiece password) {
  return AddMessageIntegrityImpl(base::AsBytes(password));
}

Result CStunMessageBuilder::AddMessageIntegrityLongTerm(base::StringPiece user,
                                                        base::StringPiece realm,
                                                        base::StringPiece password) {
  LongTermKey key;
  STUN_RETURN_IF_FAILED(DeriveLongTermKey(user, realm, password, key));
  return AddMessageIntegrityImpl(key);
}

Result CStunMessageBuilder::AddMessageIntegrityImpl(base::ByteSpan key) {
  if (key.empty()) return kResultInvalidArg;
  IntegrityValue value;
  base::ByteSpan covered;
  STUN_RETURN_IF_FAILED(ReserveDigest(kMessageIntegrity, value.size(), covered));
  STUN_RETURN_IF_FAILED(ComputeIntegrity(key, covered, value));
  return stream_.Write(value.data(), value.size());
}

Result CStunMessageBuilder::AddFingerprintAttribute() {
  base::ByteSpan covered;
  STUN_RETURN_IF_FAILED(ReserveDigest(kFingerprint, kFingerprintSize, covered));
  return WriteInteger<uint32_t>(ComputeFingerprint(covered));
}

// A digest covers a length field that counts the digest too. So the attribute is first added with a
// blank value, and the stream is left on that value.
Result CStunMessageBuilder::ReserveDigest(uint16_t type, size_t size, base::ByteSpan& covered) {
  const size_t start = stream_.GetPos();
  STUN_RETURN_IF_FAILED(AddAttributeHeader(type, size));
  STUN_RETURN_IF_FAILED(WriteZeros(size));
  STUN_RETURN_IF_FAILED(FixLengthField());
  covered = stream_.bytes().first(start);
  return stream_.SeekDirect(start + kAttributeHeaderSize);
}

Result CStunMessageBuilder::FixLengthField() {
  const size_t size = stream_.GetSize();
  if (size < kHeaderSize || size - kHeaderSize > UINT16_MAX) return kResultUnexpected;
  const size_t position = stream_.GetPos();
  STUN_RETURN_IF_FAILED(stream_.SeekDirect(kLengthFieldOffset));
  STUN_RETURN_IF_FAILED(WriteInteger<uint16_t>(size - kHeaderSize));
  return stream_.SeekDirect(position);
}

Result CStunMessageBuilder::GetResult(SharedBuffer* out) {
  STUN_RETURN_IF_FAILED(FixLengthField());
  return stream_.GetBuffer(out);
}

}  // namespace stun
