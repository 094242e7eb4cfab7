/*
 * Maps an algorithm tag to a new encrypter that the caller owns. A tag added here needs its
 * counterpart in QuicDecrypter::Create.
 */
#include "net/quic/crypto/quic_encrypter.h"

#include "base/logging.h"
#include "net/quic/crypto/aead_base_encrypter_tesk.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/null_encrypter.h"

namespace net {

std::unique_ptr<QuicEncrypter> QuicEncrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kAESG:
    // Both tags select the same AES-128-GCM class, so they differ in name alone here.
    case kCC12:
      return std::make_unique<encryption::Aes128Gcm12EncrypterTesk>();
    case kSM4G:
      return std::make_unique<encryption::SM4128Gcm12EncrypterTesk>();
    case kNULN:
      return std::make_unique<NullEncrypter>();
  }
  LOG(FATAL) << "Unsupported algorithm: " << algorithm;
  return nullptr;
}

}  // namespace net
