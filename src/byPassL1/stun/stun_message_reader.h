#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/strings/stringpiece.h"
#include "byPassL1/stun/attribute_table.h"
#include "byPassL1/stun/data_stream.h"
#include "byPassL1/stun/socket_address.h"
#include "byPassL1/stun/stun_types.h"

namespace stun {

// Decode an address value. Any family byte other than IPv4's means IPv6.
Result GetMappedAddress(const uint8_t* value, size_t length, CSocketAddress* out);
Result GetXorMappedAddress(const uint8_t* value, size_t length, const StunTransactionId& id,
                           CSocketAddress* out);

// Parses one message, which may arrive in pieces. The getters are for a complete message; of a
// repeated attribute they read the last. A local object of its user.
class CStunMessageReader {
 public:
  enum class State { kHeaderPending = 0, kBodyPending = 1, kComplete = 2, kInvalid = 3 };

  void Reset() { *this = CStunMessageReader(); }
  void SetAllowLegacyFormat(bool allow) { allow_legacy_ = allow; }

  // A byte beyond the message's end makes it invalid.
  State AddBytes(const uint8_t* bytes, size_t size);
  State GetState() const { return state_; }
  size_t HowManyBytesNeeded() const;

  void GetTransactionId(StunTransactionId* out) const;
  StunMessageClass GetMessageClass() const { return class_; }
  StunMessageType GetMessageType() const { return method_; }
  bool IsMessageLegacyFormat() const { return legacy_; }
  Result GetBuffer(SharedBuffer* out) const;
  const CDataStream& GetStream() const { return stream_; }

  int GetAttributeCount() const { return attributes_.size(); }
  // `out` may be null.
  Result GetAttributeByType(uint16_t type, StunAttribute* out) const;
  Result GetAttributeByIndex(int index, StunAttribute* out) const;

  // The last three fall back on the attribute's legacy code.
  Result GetMappedAddress(CSocketAddress* out) const;
  Result GetXorMappedAddress(CSocketAddress* out) const;
  Result GetOtherAddress(CSocketAddress* out) const;
  Result GetResponseOriginAddress(CSocketAddress* out) const;

  Result GetResponsePort(uint16_t* out) const;
  Result GetChangeRequest(StunChangeRequestAttribute* out) const;
  Result GetPaddingAttributeSize(uint16_t* out) const;
  Result GetErrorCode(uint16_t* out) const;
  // Terminates the text.
  Result GetStringAttributeByType(uint16_t type, char* buffer, size_t size) const;

  bool HasMessageIntegrityAttribute() const { return attributes_.Find(kMessageIntegrity); }
  Result ValidateMessageIntegrity(const uint8_t* key, size_t length) const;
  Result ValidateMessageIntegrityShort(base::StringPiece password) const;
  Result ValidateMessageIntegrityLong(base::StringPiece user, base::StringPiece realm,
                                      base::StringPiece password) const;

  bool HasFingerprintAttribute() const { return attributes_.Find(kFingerprint); }
  bool IsFingerprintAttributeValid() const;

 private:
  State Advance();
  bool ParseHeader();
  bool ParseBody();

  size_t MessageSize() const { return kHeaderSize + body_length_; }
  std::optional<base::ByteSpan> ValueOf(uint16_t type) const;
  template <std::integral T>
  Result GetInteger(uint16_t type, T& out) const;
  Result GetAddressHelper(uint16_t type, CSocketAddress* out) const;
  Result GetAddressOrLegacy(uint16_t type, uint16_t legacy_type, CSocketAddress* out) const;
  bool IsIntegrityInPlace() const;

  CDataStream stream_;
  State state_ = State::kHeaderPending;
  bool allow_legacy_ = true;
  bool legacy_ = false;
  StunMessageType method_ = StunMessageType::kInvalid;
  StunMessageClass class_ = StunMessageClass::kInvalid;
  uint16_t body_length_ = 0;
  StunTransactionId transaction_id_{};
  AttributeTable attributes_;
};

}  // namespace stun
