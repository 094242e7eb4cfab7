/*
 * Hashes in two stages: Z covers the identity's bit length, the identity and the public key data,
 * and the message digest then covers Z followed by the message. The EC_KEY supplies the curve
 * parameters as well as the public point, while the identity is always kDefaultId. Failures are
 * printed to stderr and returned as 0 or -1, depending on the function.
 */
#include "net/quic/crypto/guomi/sm2/sm2_identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "net/quic/crypto/guomi/sm2/sm2_util.h"

namespace encryption {
namespace {

constexpr std::string_view kDefaultId = "1234567812345678";
// Its length in bits must fit into 16.
constexpr size_t kMaxIdLength = 8191;
// Room for six field elements: a, b and the two coordinates of two points. A 256-bit field needs 6
// * 32 = 192 bytes.
constexpr size_t kMaxPublicKeyDataSize = 6 * ((OPENSSL_ECC_MAX_FIELD_BITS + 7) / 8);

// The builtins rather than std::source_location, which clang 14 lacks with libstdc++.
int ReportFailure(int result, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // The builtins are default arguments, evaluated at the call, so the output names the line that
  // failed and not this one.
  std::fprintf(stderr, "error: %s %d\n", file, line);
  return result;
}

// An empty digest counts as failure and leaves both outputs untouched. The copy has no bound of
// its own, so `out` must be large enough for the digest in use.
int Output(const Bytes& digest, uint8_t* out, unsigned* out_len) {
  if (digest.empty()) return ReportFailure(0);
  std::ranges::copy(digest, out);
  *out_len = static_cast<unsigned>(digest.size());
  return 1;
}

}  // namespace

int SM2_set_id(EC_KEY* /*key*/, const char* id) {
  // 8191 characters make 65528 bits, which still fits into 16 bits; 8192 would make 65536.
  return std::strlen(id) > kMaxIdLength ? ReportFailure(0) : 1;
}

const char* SM2_get0_id(const EC_KEY* /*key*/) { return nullptr; }

// The copy comes from OpenSSL's allocator, so it must go back through sm2_data_free and not
// through free or delete.
char* sm2_data_dup(const char* text) { return OPENSSL_strdup(text); }

void sm2_data_free(char* text) { OPENSSL_free(text); }

int sm2_get_public_key_data(uint8_t* out, size_t out_size, const EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BigNum a(BN_new());
  const BigNum b(BN_new());
  if (!group || !a || !b || !EC_GROUP_get_curve(group, nullptr, a.get(), b.get(), nullptr)) {
    return ReportFailure(-1);
  }
  const auto a_bytes = FieldElement(group, a.get());
  const auto b_bytes = FieldElement(group, b.get());
  const auto generator = GetCoordinates(group, EC_GROUP_get0_generator(group));
  const auto public_key = GetCoordinates(group, EC_KEY_get0_public_key(key));
  if (!a_bytes || !b_bytes || !generator || !public_key) return ReportFailure(-1);

  // The order is part of the hashed data, so changing it would change Z for every key. Too small a
  // buffer shows up in ok() after the last write.
  base::BigEndianWriter writer({out, out_size});
  writer.WriteBytes(*a_bytes).WriteBytes(*b_bytes);
  writer.WriteBytes(generator->x).WriteBytes(generator->y);
  writer.WriteBytes(public_key->x).WriteBytes(public_key->y);
  return writer.ok() ? static_cast<int>(writer.size()) : ReportFailure(-1);
}

int SM2_compute_id_digest(const EVP_MD* md, uint8_t* out, unsigned* out_len, const EC_KEY* key) {
  uint8_t key_data[kMaxPublicKeyDataSize];
  const int key_data_size = sm2_get_public_key_data(key_data, sizeof(key_data), key);
  // The callee marks failure with a negative length, which becomes 0 here to suit this function's
  // own convention.
  if (key_data_size < 0) return ReportFailure(0);

  uint8_t id_bits[sizeof(uint16_t)];
  // The 16 characters of the identity are 128 bits, written as the bytes 00 80.
  base::BigEndianWriter(id_bits).Write<uint16_t>(kDefaultId.size() * 8);
  const Bytes z =
      Digest(md, {id_bits, base::AsBytes(kDefaultId), base::AsBytes(key_data, key_data_size)});
  return Output(z, out, out_len);
}

int SM2_compute_message_digest(const EVP_MD* id_md, const EVP_MD* msg_md, const void* msg,
                               size_t msg_len, uint8_t* out, unsigned* out_len, const EC_KEY* key) {
  uint8_t z[EVP_MAX_MD_SIZE];
  unsigned z_len = 0;
  // Prints nothing here, because the callee has already reported the failure.
  if (!SM2_compute_id_digest(id_md, z, &z_len, key)) return 0;
  return Output(Digest(msg_md, {base::AsBytes(z, z_len), base::AsBytes(msg, msg_len)}), out,
                out_len);
}

int SM2_digest(const void* msg, size_t msg_len, uint8_t* out, unsigned* out_len,
               const EC_KEY* key) {
  return SM2_compute_message_digest(EVP_sha256(), EVP_sha256(), msg, msg_len, out, out_len, key);
}

int SM2_compute_id_digest_ex() { return 0; }

}  // namespace encryption
