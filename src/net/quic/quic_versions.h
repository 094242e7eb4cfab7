#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/quic/quic_tag.h"

namespace net {

// The two versions differ only in RST_STREAM, which carries error details in version 24.
enum QuicVersion : uint32_t {
  QUIC_VERSION_UNSUPPORTED = 0,
  QUIC_VERSION_24 = 24,
  QUIC_VERSION_25 = 25,
};
using QuicVersionVector = std::vector<QuicVersion>;

// In order of preference.
QuicVersionVector QuicSupportedVersions();

// Tag 0 for an unsupported version, and QUIC_VERSION_UNSUPPORTED for an unknown tag.
QuicTag QuicVersionToQuicTag(QuicVersion version);
QuicVersion QuicTagToQuicVersion(QuicTag tag);

std::string QuicVersionToString(QuicVersion version);
std::string QuicVersionVectorToString(const QuicVersionVector& versions);

}  // namespace net
