#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "base/strings/stringpiece.h"
#include "byPassL1/stun/data_stream.h"
#include "byPassL1/stun/socket_address.h"
#include "byPassL1/stun/stun_types.h"

namespace stun {

// Writes one message: header, transaction id, then attributes. After a failure the message must be
// discarded. A local object of its user.
class CStunMessageBuilder {
 public:
  // The old attribute codes, and attribute lengths that count the fill bytes.
  void SetLegacyMode(bool legacy_mode) { legacy_mode_ = legacy_mode; }

  // Attach a buffer here to have the message written into it.
  CDataStream& GetStream() { return stream_; }

  Result AddHeader(StunMessageType method, StunMessageClass message_class);
  Result AddBindingRequestHeader();
  Result AddBindingResponseHeader(bool success);

  Result AddTransactionId(const StunTransactionId& id);
  // `out` may be null.
  Result AddRandomTransactionId(StunTransactionId* out);

  Result AddAttributeHeader(uint16_t type, size_t length);
  // With a null `value`, only the header.
  Result AddAttribute(uint16_t type, const void* value, size_t size);

  Result AddStringAttribute(uint16_t type, base::StringPiece text);
  Result AddUserName(base::StringPiece text) { return AddStringAttribute(kUserName, text); }
  Result AddRealm(base::StringPiece text) { return AddStringAttribute(kRealm, text); }
  Result AddNonce(base::StringPiece text) { return AddStringAttribute(kNonce, text); }

  Result AddErrorCode(int code, base::StringPiece reason);
  // `types` are in network order.
  Result AddUnknownAttributes(const uint16_t* types, size_t count);
  Result AddResponsePort(uint16_t port);
  Result AddPaddingAttribute(uint16_t size);
  Result AddChangeRequest(const StunChangeRequestAttribute& request);

  Result AddMappedAddress(const CSocketAddress& address);
  Result AddXorMappedAddress(const CSocketAddress& address);
  Result AddResponseOriginAddress(const CSocketAddress& address);
  Result AddOtherAddress(const CSocketAddress& address);

  // Each covers what has been written so far, so they come last, and in this order.
  Result AddMessageIntegrityShortTerm(base::StringPiece password);
  Result AddMessageIntegrityLongTerm(base::StringPiece user, base::StringPiece realm,
                                     base::StringPiece password);
  Result AddFingerprintAttribute();

  Result FixLengthField();
  Result GetResult(SharedBuffer* out);

 private:
  Result AddMappedAddressImpl(uint16_t type, const CSocketAddress& address);
  Result AddMessageIntegrityImpl(base::ByteSpan key);
  Result ReserveDigest(uint16_t type, size_t size, base::ByteSpan& covered);

  template <std::integral T>
  Result WriteInteger(std::type_identity_t<T> value);
  Result WriteZeros(size_t size);

  CDataStream stream_;
  StunTransactionId transaction_id_{};
  bool legacy_mode_ = false;
};

}  // namespace stun
