#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service.h"
#include "support/io/loops.h"
#include "support/paths.h"

namespace test {

// Writes down the events of a layer-1 engine, whose data is a 32-bit host id.
class HostEventSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                             void* data) override {
    uint32_t host = 0;
    std::memcpy(&host, data, sizeof(host));
    if (event == kEngineEventTooManyTimeouts) limits_reached_at.Add(RealTimeNow());
    events.Add(base::StringPrintf("event %d L%d>L%d %x", event, from, to, host));
  }
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}

  // On the clock with which the kernel stamps a datagram as it arrives, in nanoseconds.
  static int64_t RealTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  Collector<std::string> events;
  Collector<int64_t> limits_reached_at;
};

// A layer engine on a socket system of its own, with a store on a scratch file and an engine
// thread. Protocol threads use the system and the engine until the process ends, so both stay.
template <typename System, typename Engine>
class EngineRig {
 protected:
  // Call once the parameters that the engine reads at start are set.
  void StartEngine(TESK_SOCKET_WORK_MODE mode) {
    system_.init(mode);
    qc_epoll_module_init({.total = 3});
    store_ = Immortal<std::unique_ptr<kry::DatabaseService>>(
                 kry::DatabaseService::Open(directory_.File("store.db"), ""))
                 .get();
    engine_.Initialize();
    engine_.SetDatabaseService(store_);
    thread_.Start();
  }

  ScratchDir directory_;
  System& system_ = Immortal<System>();
  kry::DatabaseService* store_ = nullptr;
  Engine& engine_ = Immortal<Engine>(&system_);
  base::Thread thread_{"engine"};
};

}  // namespace test
