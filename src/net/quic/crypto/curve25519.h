#pragma once

#include <cstddef>
#include <cstdint>

// X25519 (RFC 7748). Every buffer holds kBytes bytes.
namespace crypto::curve25519 {

inline constexpr size_t kBytes = 32;

// Writes zeros for a peer key of low order, and on any other failure.
void ScalarMult(const uint8_t* private_key, const uint8_t* peer_public_key, uint8_t* shared_key);

void ScalarBaseMult(const uint8_t* private_key, uint8_t* public_key);

}  // namespace crypto::curve25519
