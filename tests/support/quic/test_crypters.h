#pragma once

#include <memory>
#include <string_view>

#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"

namespace test {

// Keyed crypters with the nonce prefix "Wk7m". The key is ignored for the null protection.
std::unique_ptr<net::QuicEncrypter> MakeEncrypter(net::QuicTag algorithm, std::string_view key);
std::unique_ptr<net::QuicDecrypter> MakeDecrypter(net::QuicTag algorithm, std::string_view key);

}  // namespace test
