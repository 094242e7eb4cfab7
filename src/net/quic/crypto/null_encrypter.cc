/*
 * Frames a plaintext payload behind its packet number, with no key involved. The output may share
 * storage with the plaintext, which dictates the order of the writes.
 */
#include "net/quic/crypto/null_encrypter.h"

#include <cstring>

#include "net/quic/quic_utils.h"

namespace net {

bool NullEncrypter::EncryptPacket(QuicPacketNumber packet_number, base::StringPiece,
                                  base::StringPiece plaintext, char* output, size_t* output_length,
                                  size_t max_output_length) {
  const size_t length = GetCiphertextSize(plaintext.size());
  // Checked before any write, so a refused call leaves the plaintext intact even when it shares
  // the output's storage.
  if (max_output_length < length) return false;
  // The payload moves first, since the prefix may overwrite where it lay.
  if (!plaintext.empty())
    std::memmove(output + GetHashLength(), plaintext.data(), plaintext.size());
  QuicUtils::SerializeUint128Short(packet_number, reinterpret_cast<uint8_t*>(output));
  *output_length = length;
  return true;
}

}  // namespace net
