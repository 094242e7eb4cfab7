#pragma once

#include <cstdint>
#include <vector>

namespace net {

// Four ASCII characters, the first in the lowest byte.
using QuicTag = uint32_t;
using QuicTagVector = std::vector<QuicTag>;

constexpr QuicTag MakeQuicTag(char a, char b, char c, char d) {
  const auto byte = [](char letter) { return QuicTag{static_cast<uint8_t>(letter)}; };
  return byte(a) | byte(b) << 8 | byte(c) << 16 | byte(d) << 24;
}

bool ContainsQuicTag(const QuicTagVector& tags, QuicTag tag);

}  // namespace net
