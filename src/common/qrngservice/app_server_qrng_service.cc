#include "common/qrngservice/app_server_qrng_service.h"

#include <algorithm>
#include <memory>

#include "base/lazy_instance.h"
#include "base/logging.h"

namespace kry::random {
namespace {

constexpr uint32_t kSmallestRead = 1024;
constexpr int32_t kNothingDelivered = -1;

}  // namespace

constinit AppServerQRNGService* AppServerQRNGService::instance_ = nullptr;
constinit std::once_flag AppServerQRNGService::qrng_instance_flag;

AppServerQRNGService* AppServerQRNGService::GetInstance() {
  std::call_once(qrng_instance_flag, CreateInstance);
  return instance_;
}

void AppServerQRNGService::CreateInstance() {
  static constinit base::LeakyLazyInstance<AppServerQRNGService> service;
  instance_ = service.Pointer();
}

void AppServerQRNGService::InitService(bool enabled, const std::string& adapter,
                                       const std::string& address, uint16_t protocol) {
  enabled_ = enabled;
  m_adapter = adapter;
  m_address = address;
  m_protocol_ = protocol;
}

int32_t AppServerQRNGService::GetRandom(uint32_t length, std::string& out) const {
  const std::unique_ptr<void, void (*)(void*)> handle(source_.QRNG_init(), source_.QRNG_release);
  if (!handle) return kNothingDelivered;

  VLOG(1) << __func__ << "m_adapter: " << m_adapter << ", m_address: " << m_address
          << "m_protocol_: " << m_protocol_;
  if (const int32_t error = source_.QRNG_set_data_address(handle.get(), m_adapter.c_str(),
                                                          m_address.c_str(), m_protocol_)) {
    return error;
  }

  std::string buffer(std::max(length, kSmallestRead), '\0');
  const int64_t count = source_.QRNG_data_receive(handle.get(), buffer.data(), buffer.size());
  if (count < int64_t{length}) {
    const auto result = static_cast<int32_t>(count);
    return result != 0 ? result : kNothingDelivered;  // 0 would read as success.
  }
  out.assign(buffer, 0, length);
  return 0;
}

}  // namespace kry::random
