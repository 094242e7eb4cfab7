#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/byte_io.h"
#include "net/quic/crypto/openssl_ptr.h"

namespace encryption {

using Bytes = std::vector<uint8_t>;
using BigNum = crypto::OpenSslPtr<BIGNUM, BN_clear_free>;
using BigNumContext = crypto::OpenSslPtr<BN_CTX, BN_CTX_free>;
using EcGroup = crypto::OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EcKey = crypto::OpenSslPtr<EC_KEY, EC_KEY_free>;
using EcPoint = crypto::OpenSslPtr<EC_POINT, EC_POINT_clear_free>;

// The digest of the pieces joined; empty on failure.
Bytes Digest(const EVP_MD* md, std::initializer_list<base::ByteSpan> pieces);

// The size of a coordinate in bytes.
size_t FieldSize(const EC_GROUP* group);

// Big-endian, and padded on the left to the field size.
std::optional<Bytes> FieldElement(const EC_GROUP* group, const BIGNUM* value);

struct Coordinates {
  Bytes x;
  Bytes y;
};
// Nothing for the point at infinity.
std::optional<Coordinates> GetCoordinates(const EC_GROUP* group, const EC_POINT* point);

// Empty on failure.
Bytes EncodePoint(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form);
// Null unless the bytes encode a point of the curve.
EcPoint DecodePoint(const EC_GROUP* group, base::ByteSpan encoding);

}  // namespace encryption
