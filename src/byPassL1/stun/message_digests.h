#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/byte_io.h"
#include "byPassL1/stun/result.h"

// The values of MESSAGE-INTEGRITY and FINGERPRINT. `covered` is the message up to the attribute,
// with a length field that already counts the attribute.

namespace stun {

using IntegrityValue = std::array<uint8_t, 20>;
using LongTermKey = std::array<uint8_t, 16>;

inline constexpr size_t kFingerprintSize = 4;

Result ComputeIntegrity(base::ByteSpan key, base::ByteSpan covered, IntegrityValue& value);

// The texts must already be prepared (RFC 4013).
Result DeriveLongTermKey(std::string_view user, std::string_view realm, std::string_view password,
                         LongTermKey& key);

uint32_t ComputeFingerprint(base::ByteSpan covered);

}  // namespace stun
