/*
 * Opens unencrypted packets by comparing a 12-byte prefix with the expected packet number and
 * copying out the bytes behind it. ReadHash consumes the prefix, so the reader's remainder is the
 * payload.
 */
#include "net/quic/crypto/null_decrypter.h"

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/base/int128.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/quic_utils.h"

namespace net {

bool NullDecrypter::DecryptPacket(QuicPacketNumber packet_number, const base::StringPiece&,
                                  const base::StringPiece& ciphertext, char* output,
                                  size_t* output_length, size_t max_output_length) {
  QuicDataReader reader(ciphertext);
  uint128 prefix;
  if (!ReadHash(&reader, &prefix)) return false;
  // The low eight bytes come first, little-endian: 05 followed by eleven zeros reads as 5 and
  // matches packet number 5. A ciphertext of exactly 12 bytes is valid and opens to an empty
  // payload.
  if (prefix != uint128(packet_number)) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << "NullDecrypter::DecryptPacket failed  expected packet_number=" << packet_number;
    return false;
  }
  const std::string_view plaintext = reader.ReadRemainingPayload();
  // Checked before copying, so a payload too large is refused whole and output_length keeps its
  // value.
  if (plaintext.size() > max_output_length) {
    LOG_IF(ERROR, WITHIN_STRANGER_LOG_RATE()) << "Output buffer must be larger than the plaintext.";
    return false;
  }
  *output_length = plaintext.copy(output, plaintext.size());
  VLOG(1) << "NullDecrypter::DecryptPacket ok for packet_number=" << packet_number;
  return true;
}

bool NullDecrypter::ReadHash(QuicDataReader* reader, uint128* hash) {
  uint64_t low = 0;
  uint32_t high = 0;
  if (!reader->ReadUInt64(&low) || !reader->ReadUInt32(&high)) return false;
  *hash = uint128(high, low);
  return true;
}

uint128 NullDecrypter::ComputeHash(base::StringPiece data1, base::StringPiece data2) {
  const uint128 hash = QuicUtils::FNV1a_128_Hash_Two(data1.data(), static_cast<int>(data1.size()),
                                                     data2.data(), static_cast<int>(data2.size()));
  // Narrowing the high half to 32 bits leaves 32 + 64 = 96 bits, the width that ReadHash reads.
  return uint128(static_cast<uint32_t>(Uint128High64(hash)), Uint128Low64(hash));
}

}  // namespace net
