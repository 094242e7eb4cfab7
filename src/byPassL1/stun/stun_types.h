#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The vocabulary of STUN messages: RFC 5389, the additions of RFC 5780, and the "legacy" form of
// RFC 3489, which has no magic cookie.

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kLengthFieldOffset = 2;
inline constexpr size_t kAttributeHeaderSize = 4;
inline constexpr size_t kAlignment = 4;

// How many bytes follow a value of this size to align what comes next.
constexpr size_t FillAfter(size_t size) { return (kAlignment - size % kAlignment) % kAlignment; }

// The cookie and the 12 bytes after it. All zero means that there is no id yet.
using StunTransactionId = std::array<uint8_t, 16>;

constexpr bool IsTransactionIdValid(const StunTransactionId& id) {
  return id != StunTransactionId{};
}

// The 12-bit method.
enum class StunMessageType : uint16_t { kBinding = 1, kInvalid = 0xFFFF };

enum class StunMessageClass : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
  kInvalid = 255,
};

// The header's type field, which interleaves the bits of method and class.
struct TypeField {
  static constexpr TypeField Of(StunMessageType message_type, StunMessageClass message_class) {
    const auto m = static_cast<unsigned>(message_type);
    const auto c = static_cast<unsigned>(message_class);
    return {static_cast<uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 |
                                  (c & 1) << 4 | (c & 2) << 7)};
  }

  constexpr bool IsValid() const { return (bits & 0xC000) == 0; }
  constexpr StunMessageType method() const {
    return static_cast<StunMessageType>((bits & 0x3E00) >> 2 | (bits & 0x00E0) >> 1 |
                                        (bits & 0x000F));
  }
  constexpr StunMessageClass message_class() const {
    return static_cast<StunMessageClass>((bits & 0x0100) >> 7 | (bits & 0x0010) >> 4);
  }

  uint16_t bits = 0;
};

enum AttributeType : uint16_t {
  kMappedAddress = 0x0001,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,   // The legacy kResponseOrigin.
  kChangedAddress = 0x0005,  // The legacy kOtherAddress.
  kUserName = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorMappedAddress = 0x0020,
  kPadding = 0x0026,
  kResponsePort = 0x0027,
  kLegacyXorMappedAddress = 0x8020,
  kFingerprint = 0x8028,
  kResponseOrigin = 0x802B,
  kOtherAddress = 0x802C,
};

// The family byte of an address value.
inline constexpr uint8_t kFamilyIPv4 = 1;
inline constexpr uint8_t kFamilyIPv6 = 2;

// Where an attribute's value lies in its message.
struct StunAttribute {
  uint16_t type = 0;
  uint16_t size = 0;
  uint16_t offset = 0;
};

struct StunChangeRequestAttribute {
  static constexpr uint32_t kChangeIpFlag = 0x4;
  static constexpr uint32_t kChangePortFlag = 0x2;

  bool change_ip = false;
  bool change_port = false;
};

}  // namespace stun
