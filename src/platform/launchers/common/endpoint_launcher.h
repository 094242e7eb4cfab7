#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/endpoint_system.h"
#include "platform/launchers/common/launcher.h"

namespace platform {

inline constexpr int kMostThreads = 256;

// The switches that a device and an app server share.
extern const char kEndpointUsage[];
EndpointSettings ReadEndpointSettings(const Launcher& launcher);
uint16_t ReadEchoPort(const Launcher& launcher);

// Prints each stage of an endpoint as it comes up or goes down. Lasts for good; any thread.
class StagePrinter final : public EndpointObserver {
 public:
  // False when that layer has not been up within `limit`.
  bool WaitUntilUp(CONNECTION_NOTIFY_TYPE layer, std::chrono::seconds limit);
  // Whether the next result of the bypass, within `limit`, is a direct path.
  bool WaitForDirectPath(std::chrono::seconds limit);

  // EndpointObserver:
  void OnEngineEvent(const EngineEvent& event) override;
  void OnConnectionResult(const ConnectionResult& result) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<CONNECTION_NOTIFY_TYPE> have_been_up_;
  std::set<uint64_t> links_up_;
  int bypass_results_ = 0;
  int direct_paths_ = 0;
};

}  // namespace platform
