/*
 * Wraps OpenSSL hashing and curve-point conversion in owning types, reporting failure as an empty
 * or null result. Coordinates come out at a fixed width, so both parties of an exchange hash
 * identical bytes.
 */
#include "net/quic/crypto/guomi/sm2/sm2_util.h"

#include <openssl/err.h>

#include <utility>

namespace encryption {

Bytes Digest(const EVP_MD* md, std::initializer_list<base::ByteSpan> pieces) {
  const crypto::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || !EVP_DigestInit_ex(context.get(), md, nullptr)) return {};
  for (base::ByteSpan piece : pieces) {
    if (!EVP_DigestUpdate(context.get(), piece.data(), piece.size())) return {};
  }
  Bytes digest(EVP_MD_size(md));
  if (!EVP_DigestFinal_ex(context.get(), digest.data(), nullptr)) return {};
  return digest;
}

// Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
size_t FieldSize(const EC_GROUP* group) { return (EC_GROUP_get_degree(group) + 7) / 8; }

std::optional<Bytes> FieldElement(const EC_GROUP* group, const BIGNUM* value) {
  Bytes bytes(FieldSize(group));
  // Padding keeps leading zero bytes that a plain conversion would drop. A value too wide for the
  // field gives a negative result.
  if (BN_bn2binpad(value, bytes.data(), static_cast<int>(bytes.size())) < 0) return std::nullopt;
  return bytes;
}

std::optional<Coordinates> GetCoordinates(const EC_GROUP* group, const EC_POINT* point) {
  const BigNum x(BN_new());
  const BigNum y(BN_new());
  if (!point || !x || !y || EC_POINT_is_at_infinity(group, point) ||
      !EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr)) {
    return std::nullopt;
  }
  std::optional<Bytes> x_bytes = FieldElement(group, x.get());
  std::optional<Bytes> y_bytes = FieldElement(group, y.get());
  if (!x_bytes || !y_bytes) return std::nullopt;
  return Coordinates{std::move(*x_bytes), std::move(*y_bytes)};
}

Bytes EncodePoint(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
  Bytes encoding(1 + 2 * FieldSize(group));
  // The buffer is sized for the uncompressed form, then cut to what was written: on a 256-bit
  // curve a compressed point takes 33 of 65 bytes. A failure returns 0, which leaves the result
  // empty.
  encoding.resize(
      EC_POINT_point2oct(group, point, form, encoding.data(), encoding.size(), nullptr));
  return encoding;
}

EcPoint DecodePoint(const EC_GROUP* group, base::ByteSpan encoding) {
  EcPoint point(EC_POINT_new(group));
  if (point && EC_POINT_oct2point(group, point.get(), encoding.data(), encoding.size(), nullptr)) {
    return point;
  }
  // Malformed input is an ordinary outcome here, and entries left in this thread's error queue
  // could be mistaken for the failure of a later OpenSSL call.
  ERR_clear_error();
  return nullptr;
}

}  // namespace encryption
