/*
 * Builds both kinds of crypter through one template, which works because they share the calls
 * Create, SetKey and SetNoncePrefix.
 */
#include "support/quic/test_crypters.h"

#include <gtest/gtest.h>

#include "net/quic/crypto/crypto_protocol.h"

namespace test {
namespace {

template <typename Crypter>
std::unique_ptr<Crypter> MakeCrypter(net::QuicTag algorithm, std::string_view key) {
  auto crypter = Crypter::Create(algorithm);
  if (algorithm != net::kNULN) {
    // A key that the algorithm rejects fails the test here, yet the crypter is still returned.
    EXPECT_TRUE(crypter->SetKey(key));
    EXPECT_TRUE(crypter->SetNoncePrefix("Wk7m"));
  }
  return crypter;
}

}  // namespace

std::unique_ptr<net::QuicEncrypter> MakeEncrypter(net::QuicTag algorithm, std::string_view key) {
  return MakeCrypter<net::QuicEncrypter>(algorithm, key);
}

std::unique_ptr<net::QuicDecrypter> MakeDecrypter(net::QuicTag algorithm, std::string_view key) {
  return MakeCrypter<net::QuicDecrypter>(algorithm, key);
}

}  // namespace test
