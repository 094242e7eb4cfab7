#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/quic/quic_protocol.h"

namespace net {

class CommonCertSets;
class KeyExchange;
class QuicDecrypter;
class QuicEncrypter;

// The crypters of one encryption level.
struct CrypterPair {
  CrypterPair();
  ~CrypterPair();

  std::unique_ptr<QuicEncrypter> encrypter;
  std::unique_ptr<QuicDecrypter> decrypter;
};

// Room for what an in-band cryptographic handshake would agree. Owned by the handshake stream.
// It stays empty: packet keys come from the connection's key exchange.
struct QuicCryptoNegotiatedParameters {
  QuicCryptoNegotiatedParameters();
  ~QuicCryptoNegotiatedParameters();

  QuicTag key_exchange_tag = 0;
  QuicTag protection_tag = 0;
  std::string initial_secret;
  std::string forward_secure_secret;
  std::string derived_secret;
  CrypterPair initial_crypters;
  CrypterPair forward_secure_crypters;
  std::string server_name;
  std::string client_nonce;
  std::string server_nonce;
  std::string derivation_input;
  std::vector<std::string> certificates;
  std::unique_ptr<KeyExchange> key_exchange;
  std::string peer_identity;
  bool ecdsa_supported = false;
  std::string common_set_hashes;
  std::string cached_certificate_hashes;
};

// Cryptographic preferences, which an endpoint or session hands to its handshake streams.
struct QuicCryptoConfig {
  QuicCryptoConfig();

  std::vector<QuicTag> key_exchanges;
  std::vector<QuicTag> protections;
  const CommonCertSets* common_cert_sets;
};

}  // namespace net
