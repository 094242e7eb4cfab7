/*
 * Maps a negotiated algorithm tag to a new decrypter that the caller owns and has yet to key. Its
 * choices must mirror those of QuicEncrypter::Create, or the two ends could not read each other's
 * packets.
 */
#include "net/quic/crypto/quic_decrypter.h"

#include "base/logging.h"
#include "net/quic/crypto/aead_base_decrypter_tesk.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/null_decrypter.h"

namespace net {

std::unique_ptr<QuicDecrypter> QuicDecrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kAESG:
    case kCC12:
      return std::make_unique<encryption::Aes128Gcm12DecrypterTesk>();
    case kSM4G:
      return std::make_unique<encryption::SM4128Gcm12DecrypterTesk>();
    case kNULN:
      return std::make_unique<NullDecrypter>();
  }
  LOG(FATAL) << "Unsupported algorithm: " << algorithm;
  return nullptr;
}

}  // namespace net
