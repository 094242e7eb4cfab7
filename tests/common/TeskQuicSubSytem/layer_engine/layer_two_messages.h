#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"

namespace test {

// A token-refresh response as a peer writes it: host id, version 1, result, lifetime, the token's
// length and the token. `length` may disagree with the token, as a hostile peer's would.
inline std::string RefreshResponse(uint32_t host, std::string_view token, uint32_t length,
                                   uint32_t expire_seconds = 0, uint32_t result = 0) {
  std::vector<uint8_t> bytes(20 + token.size());
  base::LittleEndianWriter(bytes)
      .Write<uint32_t>(host)
      .Write<uint32_t>(1)
      .Write<uint32_t>(result)
      .Write<uint32_t>(expire_seconds)
      .Write<uint32_t>(length)
      .WriteBytes(base::AsBytes(token));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace test
