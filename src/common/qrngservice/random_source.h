#pragma once

#include <cstdint>

namespace kry::random {

// The four functions through which the random-number service reads a source.
struct RandomSource {
  // An opaque handle, or null when the source cannot be opened.
  void* (*QRNG_init)();
  // 0, or the source's own error code.
  int32_t (*QRNG_set_data_address)(void* handle, const char* adapter, const char* address,
                                   int32_t protocol);
  // How many bytes it delivered; negative on an error.
  int64_t (*QRNG_data_receive)(void* handle, char* buffer, uint64_t size);
  void (*QRNG_release)(void* handle);
};

// The kernel's generator, read with getrandom. It is not a quantum source, and has no address.
extern const RandomSource kKernelRandomSource;

}  // namespace kry::random
