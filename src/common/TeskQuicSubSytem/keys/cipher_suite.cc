#include "common/TeskQuicSubSytem/keys/cipher_suite.h"

#include "base/logging.h"

const char* getCipherName(CIPHER_SUITE suite) {
  switch (suite) {
    case LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA:
      return "LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA";
    case LUMO_ECDH_PSK_WITH_AES_256_CTR_SHA256:
      return "LUMO_ECDH_PSK_WITH_AES_256_CTR_SHA256";
    case LUMO_ECDH_PSK_WITH_SM4_SM3:
      return "LUMO_ECDH_PSK_WITH_SM4_SM3";
  }
  VLOG(1) << __func__ << "found old cipher data.";
  return getCipherName(LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA);
}
