/*
 * Translates between versions, their tags and their printable names. One constant table holds all
 * three, and each lookup scans it from the top, so the functions share no state that changes. A
 * value without a row yields a fallback instead of a failure.
 */
#include "net/quic/quic_versions.h"

#include "base/logging.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

struct VersionInfo {
  QuicVersion version;
  QuicTag tag;
  const char* name;
};

// The order of the rows matters: QuicSupportedVersions() hands it out as the order of preference,
// so version 25 comes before 24.
constexpr VersionInfo kSupportedVersions[] = {
    {QUIC_VERSION_25, MakeQuicTag('Q', '0', '2', '5'), "QUIC_VERSION_25"},
    {QUIC_VERSION_24, MakeQuicTag('Q', '0', '2', '4'), "QUIC_VERSION_24"},
};

}  // namespace

QuicVersionVector QuicSupportedVersions() {
  QuicVersionVector versions;
  for (const VersionInfo& info : kSupportedVersions) versions.push_back(info.version);
  return versions;
}

QuicTag QuicVersionToQuicTag(QuicVersion version) {
  for (const VersionInfo& info : kSupportedVersions) {
    if (info.version == version) return info.tag;
  }
  LOG(ERROR) << "Unsupported QuicVersion: " << version;
  return 0;
}

QuicVersion QuicTagToQuicVersion(QuicTag tag) {
  for (const VersionInfo& info : kSupportedVersions) {
    if (info.tag == tag) return info.version;
  }
  VLOG(1) << "Unsupported QuicTag version: " << QuicUtils::TagToString(tag);
  return QUIC_VERSION_UNSUPPORTED;
}

std::string QuicVersionToString(QuicVersion version) {
  for (const VersionInfo& info : kSupportedVersions) {
    if (info.version == version) return info.name;
  }
  return "QUIC_VERSION_UNSUPPORTED";
}

std::string QuicVersionVectorToString(const QuicVersionVector& versions) {
  std::string text;
  for (QuicVersion version : versions) {
    // No name is empty, so an empty text means the first version: 25 and 24 give
    // "QUIC_VERSION_25,QUIC_VERSION_24".
    if (!text.empty()) text += ',';
    text += QuicVersionToString(version);
  }
  return text;
}

}  // namespace net
