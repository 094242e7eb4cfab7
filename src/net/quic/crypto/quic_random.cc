#include "net/quic/crypto/quic_random.h"

#include "base/rand_util.h"

namespace net {
namespace {

class DefaultRandom : public QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override { base::RandBytes(data, len); }

  uint64_t RandUint64() override {
    uint64_t value = 0;
    RandBytes(&value, sizeof(value));
    return value;
  }

  // The operating system's generator needs no help.
  void Reseed(const void* /*additional_entropy*/, size_t /*entropy_len*/) override {}
};

}  // namespace

QuicRandom* QuicRandom::GetInstance() {
  static QuicRandom* const instance = new DefaultRandom;  // Never deleted.
  return instance;
}

}  // namespace net
