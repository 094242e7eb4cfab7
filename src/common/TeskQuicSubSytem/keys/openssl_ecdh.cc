#include "common/TeskQuicSubSytem/keys/openssl_ecdh.h"

#include <array>
#include <utility>

#include "base/byte_io.h"
#include "base/logging.h"
#include "net/quic/crypto/guomi/sm2/sm2_util.h"

namespace encryption {
namespace {

constexpr int kBufferSize = 1024;

}  // namespace

bool OpenSSL_ECDH::ecdh_Init(int nid) {
  EcKey key(EC_KEY_new_by_curve_name(nid));
  if (!key) {
    VLOG(0) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_new_by_curve_name return NULL,nid="
            << nid << "\n\n";
    return false;
  }
  if (EC_KEY_generate_key(key.get()) != 1) {
    VLOG(0) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_generate_key return invalid value.\n\n";
    return false;
  }

  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  const auto shared_key_len = static_cast<int32_t>(FieldSize(group));
  VLOG(0) << "xxxxxxxxx  field_size=" << EC_GROUP_get_degree(group)
          << ", shared_key_len_=" << shared_key_len;

  const EC_POINT* point = EC_KEY_get0_public_key(key.get());
  if (!point) {
    VLOG(0) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_get0_public_key return NULL\n\n";
    return false;
  }
  std::array<uint8_t, kBufferSize> encoded;
  const size_t publen = EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED,
                                           encoded.data(), encoded.size(), nullptr);
  CHECK(publen > 0);
  VLOG(0) << "\n\nxxxxxxxxxxxxx _pubkey len=" << publen << "\n\n";

  key_ = std::move(key);
  my_pub_ = base::AsChars(base::AsBytes(encoded.data(), publen));
  shared_key_len_ = shared_key_len;
  return true;
}

bool OpenSSL_ECDH::ecdh_GetPubKey(std::string& out) const {
  out = my_pub_;
  return true;
}

bool OpenSSL_ECDH::ecdh_CalculateSharedKey(std::string_view peer_pub, std::string& out) const {
  // The condition's spelling is the text of the fatal line.
  // clang-format off
  CHECK(shared_key_len_ >1 && shared_key_len_ <1024);
  // clang-format on
  if (peer_pub.size() != my_pub_.size()) {
    VLOG(0) << "\n\necdh_CalculateSharedKey fail, peer_pub.length != my_pub_.length().\n\n";
    return false;
  }

  const EC_GROUP* group = EC_KEY_get0_group(key_.get());
  const EcPoint point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), base::AsBytes(peer_pub).data(),
                                   peer_pub.size(), nullptr) != 1) {
    VLOG(0) << "\n\necdh_CalculateSharedKey fail, EC_POINT_oct2point err.\n\n";
    return false;
  }

  std::string secret(shared_key_len_, '\0');
  const int out_len =
      ECDH_compute_key(secret.data(), secret.size(), point.get(), key_.get(), nullptr);
  if (out_len != shared_key_len_) {
    VLOG(0) << "\n\necdh_CalculateSharedKey fail,ECDH_compute_key return value: out_len= "
            << out_len << " .\n\n";
    return false;
  }
  out = std::move(secret);
  return true;
}

}  // namespace encryption
