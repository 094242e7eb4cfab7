#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/qrngservice/random_source.h"

namespace kry::random {

// Reads random bytes from an external source for applications; connection keys do not come from
// here. The process's instance is never destroyed and reads the kernel's generator. Any thread may
// call GetRandom once InitService has returned.
class AppServerQRNGService {
 public:
  static AppServerQRNGService* GetInstance();

  explicit AppServerQRNGService(const RandomSource& source = kKernelRandomSource)
      : source_(source) {}

  // What the adapter, address and protocol mean is up to the source.
  void InitService(bool enabled, const std::string& adapter, const std::string& address,
                   uint16_t protocol);

  // 0 when `out` holds `length` random bytes. Otherwise `out` is untouched, and the result is the
  // source's error code, the count of a short read, or -1 when the source gave nothing.
  int32_t GetRandom(uint32_t length, std::string& out) const;

 private:
  static void CreateInstance();

  static AppServerQRNGService* instance_;
  static std::once_flag qrng_instance_flag;

  const RandomSource source_;
  bool enabled_ = false;
  std::string m_adapter;
  std::string m_address;
  uint16_t m_protocol_ = 0;
};

}  // namespace kry::random
