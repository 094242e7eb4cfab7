/*
 * Runs one side of an SM2 key agreement, keeping its state in the object between calls. Init
 * builds the curve, makes the key pair and fixes the shared key's length. GetPub_R ties the
 * context to the peer's public key and yields this side's point, and CalculateSharedKey feeds the
 * peer's point into that same context to get the key and checksum. Each step uses what the one
 * before it left behind, and failures come back as false.
 */
#include "net/quic/crypto/guomi/sm2/sm2_kap.h"

#include <openssl/err.h>

#include <cstdio>
#include <new>

#include "base/logging.h"

namespace encryption {
namespace {

constexpr int kBinaryField = 0;
constexpr int kPrimeField = 1;

// The curve of the standard's worked examples, not its recommended one.
constexpr char kP[] = "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3";
constexpr char kA[] = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
constexpr char kB[] = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
constexpr char kGeneratorX[] = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
constexpr char kGeneratorY[] = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";
constexpr char kOrder[] = "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";
constexpr char kCofactor[] = "1";

// An uncompressed point over a 256-bit field takes 1 + 32 + 32 = 65 bytes, well within this.
constexpr size_t kMaxPointSize = 256;

bool Fail(const char* line) {
  VLOG(0) << "\n\n" << line << "\n\n";
  return false;
}

// Null on failure.
BigNum ParseHex(const char* hex) {
  // Given a null pointer, BN_hex2bn allocates the number itself, and the returned handle takes
  // ownership of it.
  BIGNUM* number = nullptr;
  BN_hex2bn(&number, hex);
  return BigNum(number);
}

// The numbers arrive straight from ParseHex and may be null, so they are tested before OpenSSL
// sees them. OpenSSL copies the point, order and cofactor into the group, so all of them may be
// freed afterwards.
bool SetGenerator(EC_GROUP* group, const BigNum& x, const BigNum& y, const BigNum& order,
                  const BigNum& cofactor) {
  const EcPoint generator(EC_POINT_new(group));
  return generator && x && y && order && cofactor &&
         EC_POINT_set_affine_coordinates(group, generator.get(), x.get(), y.get(), nullptr) &&
         EC_GROUP_set_generator(group, generator.get(), order.get(), cofactor.get());
}

}  // namespace

// A constructor cannot return a failure, so a failed allocation is only logged here, and
// SM2_kap_Init later refuses to go on without the context or the key.
SM2_kap::SM2_kap() : context_(new (std::nothrow) SM2_KAP_CTX), key_(EC_KEY_new()) {
  if (!context_) VLOG(0) << "SM2_kap malloc SM2_KAP_CTX fail.\n";
  if (!key_) VLOG(0) << "SM2_kap EC_KEY_new() fail.\n";
}

SM2_kap::~SM2_kap() {
  // Runs in the body, while the key and group members still exist; the unique_ptr frees the
  // structure itself afterwards.
  if (context_) SM2_KAP_CTX_cleanup(context_.get());
}

EcGroup SM2_kap::new_ec_group(int type, const char* p, const char* a, const char* b, const char* x,
                              const char* y, const char* n, const char* h) {
  const BigNum field = ParseHex(p);
  const BigNum curve_a = ParseHex(a);
  const BigNum curve_b = ParseHex(b);
  if (!field || !curve_a || !curve_b) return nullptr;

  // Both functions share one signature. For a binary field `p` is the field polynomial with one
  // bit per term, so x^4 + x + 1 would be hexadecimal 13.
  const auto new_curve = type == kBinaryField ? EC_GROUP_new_curve_GF2m : EC_GROUP_new_curve_GFp;
  EcGroup group(new_curve(field.get(), curve_a.get(), curve_b.get(), nullptr));
  if (!group) return nullptr;
  if (!SetGenerator(group.get(), ParseHex(x), ParseHex(y), ParseHex(n), ParseHex(h))) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  // A curve built from bare parameters has no name attached, so encodings must carry the
  // parameters in full.
  EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_EXPLICIT_CURVE);
  EC_GROUP_set_point_conversion_form(group.get(), POINT_CONVERSION_UNCOMPRESSED);
  return group;
}

bool SM2_kap::SM2_kap_Init(int, bool is_initiator) {
  // The role is only stored here; it takes effect when SM2_kap_GetPub_R sets up the context.
  is_initiator_ = is_initiator;
  group_ = new_ec_group(kPrimeField, kP, kA, kB, kGeneratorX, kGeneratorY, kOrder, kCofactor);
  if (!context_ || !key_ || !group_ || !EC_KEY_set_group(key_.get(), group_.get())) return false;
  if (!EC_KEY_generate_key(key_.get())) {
    return Fail("xxxxxxxxxxxxx SM2_kap_Init() fail: EC_KEY_generate_key return invalid value.");
  }

  // Sets how much key SM2_kap_CalculateSharedKey asks for. It is 0 until this point, so
  // SM2_kap_GetPub_R would stop at its CHECK, which accepts 2 to 1023.
  shared_key_len_ = static_cast<uint32_t>(FieldSize(group_.get()));
  VLOG(0) << "xxxxxxxxx  field_size=" << EC_GROUP_get_degree(group_.get())
          << ", shared_key_len_=" << shared_key_len_;

  const EC_POINT* public_key = EC_KEY_get0_public_key(key_.get());
  if (!public_key) {
    return Fail("xxxxxxxxxxxxx SM2_kap_Init() fail: EC_KEY_get0_public_key return NULL");
  }
  // Compressed means a prefix byte and the x coordinate, 33 bytes on this curve. SM2_kap_GetPub_R
  // requires the peer's key to have the same length, so a 65-byte uncompressed key is refused.
  my_pub_ = base::AsChars(EncodePoint(group_.get(), public_key, POINT_CONVERSION_COMPRESSED));
  const size_t publen = my_pub_.size();
  CHECK(publen > 0);
  return true;
}

bool SM2_kap::SM2_kap_GetPubKey(std::string* out) const {
  *out = my_pub_;
  // There is no failure case; the string is simply empty until SM2_kap_Init has succeeded.
  return true;
}

bool SM2_kap::SM2_kap_GetPub_R(const std::string& peer_public_key, std::string* out_R) {
  // clang-format off
  CHECK(shared_key_len_ >1 && shared_key_len_ <1024);
  // clang-format on
  if (peer_public_key.size() != my_pub_.size()) {
    return Fail(" SM2_kap_GetPub_R fail, peer_pub.length != my_pub_.length().");
  }
  const EcPoint peer_point = DecodePoint(group_.get(), base::AsBytes(peer_public_key));
  if (!peer_point) return Fail(" SM2_kap_GetPub_R fail, EC_POINT_oct2point err.");

  const EcKey peer_key(EC_KEY_new());
  if (!peer_key) return Fail(" SM2_kap_GetPub_R fail, EC_KEY_new() err.");
  // The group must go in first, because OpenSSL copies the public point using the key's own group.
  if (!EC_KEY_set_group(peer_key.get(), group_.get()) ||
      !EC_KEY_set_public_key(peer_key.get(), peer_point.get())) {
    return Fail(" SM2_kap_GetPub_R fail, EC_KEY_set_public_key err.");
  }
  if (!SM2_KAP_CTX_init(context_.get(), key_.get(), peer_key.get(), is_initiator_,
                        /*do_checksum=*/true)) {
    return Fail(" SM2_kap_GetPub_R fail, SM2_KAP_CTX_init err.");
  }

  uint8_t point[kMaxPointSize];
  // Goes in as the room in `point` and comes back as the length used, which bounds the copy into
  // `out_R`.
  size_t point_size = sizeof(point);
  if (!SM2_KAP_prepare(context_.get(), point, &point_size)) {
    return Fail(" SM2_kap_Init fail, SM2_KAP_prepare err.");
  }
  out_R->assign(point, point + point_size);
  return true;
}

bool SM2_kap::SM2_kap_CalculateSharedKey(const std::string& peer_R, std::string* out_shared_key,
                                         std::string* out_checksum) {
  // Sized before the call, since the vector's length is what tells SM2_KAP_compute_key how much
  // key is wanted.
  Bytes key(shared_key_len_);
  uint8_t checksum[EVP_MAX_MD_SIZE];
  size_t checksum_size = 0;
  if (!context_ || !SM2_KAP_compute_key(context_.get(), base::AsBytes(peer_R).data(), peer_R.size(),
                                        key.data(), key.size(), checksum, &checksum_size)) {
    // Both output strings are still untouched here, as they are assigned only after the
    // computation has succeeded.
    return Fail(" SM2_kap_CalculateSharedKey fail, SM2_KAP_compute_key err.");
  }
  *out_shared_key = base::AsChars(key);
  out_checksum->assign(checksum, checksum + checksum_size);
  return true;
}

}  // namespace encryption
