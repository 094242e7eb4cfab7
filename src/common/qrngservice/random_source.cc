#include "common/qrngservice/random_source.h"

#include <sys/random.h>

#include "base/eintr.h"

namespace kry::random {
namespace {

// The kernel needs no state, but a null handle would mean failure.
void* Open() {
  static char handle;
  return &handle;
}

int64_t Receive(void*, char* buffer, uint64_t size) {
  uint64_t filled = 0;
  while (filled < size) {
    const ssize_t count =
        base::RetryOnEintr([&] { return getrandom(buffer + filled, size - filled, 0); });
    if (count < 0) return -1;
    filled += count;
  }
  return static_cast<int64_t>(filled);
}

}  // namespace

constinit const RandomSource kKernelRandomSource = {
    .QRNG_init = Open,
    .QRNG_set_data_address = [](void*, const char*, const char*, int32_t) { return 0; },
    .QRNG_data_receive = Receive,
    .QRNG_release = [](void*) {},
};

}  // namespace kry::random
