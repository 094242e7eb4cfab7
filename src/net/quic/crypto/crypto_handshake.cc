/*
 * Defines the constructors and destructors where the crypter and key exchange types are complete,
 * which the unique_ptr members need to delete what they own.
 */
#include "net/quic/crypto/crypto_handshake.h"

#include "net/quic/crypto/common_cert_sets.h"
#include "net/quic/crypto/key_exchange.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"

namespace net {

CrypterPair::CrypterPair() = default;
CrypterPair::~CrypterPair() = default;

QuicCryptoNegotiatedParameters::QuicCryptoNegotiatedParameters() = default;
QuicCryptoNegotiatedParameters::~QuicCryptoNegotiatedParameters() = default;

QuicCryptoConfig::QuicCryptoConfig() : common_cert_sets(CommonCertSets::GetInstanceQUIC()) {}

}  // namespace net
