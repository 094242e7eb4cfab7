#pragma once

#include <cstdint>

// The relay and the local store may hold other values, which are kept as they are.
enum CIPHER_SUITE : int32_t {
  LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA = 1,
  LUMO_ECDH_PSK_WITH_AES_256_CTR_SHA256 = 2,
  LUMO_ECDH_PSK_WITH_SM4_SM3 = 3,
};

// An unknown suite gets the name of the first.
const char* getCipherName(CIPHER_SUITE suite);
