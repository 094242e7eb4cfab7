#pragma once

#include <cstdint>

namespace encryption {

enum class KeyExchangeAlg : uint32_t { kCurve25519 = 1, kP256 = 3, kP521 = 4 };

// The length to which a shared secret is cut.
enum class KeyBits : uint32_t { k128 = 0, k192 = 1, k256 = 2 };

enum class HMAC_Alg : uint32_t { kMd5 = 0, kSha1 = 1, kSha256 = 2, kSha512 = 3 };

}  // namespace encryption
