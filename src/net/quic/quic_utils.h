#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/base/int128.h"
#include "net/quic/quic_error_codes.h"
#include "net/quic/quic_tag.h"
#include "net/quic/quic_types.h"

namespace net {

// Hashes, tag helpers and printable names. Pure functions; any thread.
class QuicUtils {
 public:
  // Whose order of preference decides in FindMutualTag.
  enum Priority { LOCAL_PRIORITY = 0, PEER_PRIORITY = 1 };

  QuicUtils() = delete;

  static uint64_t FNV1a_64_Hash(const char* data, int len);
  static uint128 FNV1a_128_Hash(const char* data, int len);
  // The hash of both pieces joined. `data2` may be null.
  static uint128 FNV1a_128_Hash_Two(const char* data1, int len1, const char* data2, int len2);
  // Continues a 128-bit FNV-1a hash.
  static uint128 IncrementalHash(uint128 hash, const char* data, size_t len);
  // Writes the low 12 bytes, little-endian.
  static void SerializeUint128Short(uint128 v, uint8_t* out);

  // `out_index` may be null; it receives the position in `their_tags`.
  static bool FindMutualTag(const QuicTagVector& our_tags, const QuicTag* their_tags,
                            size_t num_their_tags, Priority priority, QuicTag* out_result,
                            size_t* out_index);

  static const char* ErrorToString(QuicErrorCode error);
  static const char* StreamErrorToString(QuicRstStreamErrorCode error);
  static const char* EncryptionLevelToString(EncryptionLevel level);
  static const char* TransmissionTypeToString(TransmissionType type);
  // The four characters if they are printable, else the number in decimal.
  static std::string TagToString(QuicTag tag);

  // Reads a comma-separated list of tags.
  static QuicTagVector ParseQuicConnectionOptions(const std::string& text);
  static std::string StringToHexASCIIDump(std::string_view data);

  static constexpr QuicPriority HighestPriority() { return 0; }
};

}  // namespace net
