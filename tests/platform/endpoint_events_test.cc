/*
 * Checks that an endpoint reads the subject of an engine event, which arrives as a bare pointer,
 * with the width that suits the event. Each row of the table gives a new IdleEndpoint one event
 * through CoordinateEngineEvent, and the Observer keeps what it is told for comparison. No engine
 * runs, so the events come from the test alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/endpoint_system.h"

namespace platform {
namespace {

// Hears of the events of an endpoint that never starts.
class Observer final : public EndpointObserver {
 public:
  void OnEngineEvent(const EngineEvent& event) override { events.push_back(event); }
  void OnConnectionResult(const ConnectionResult&) override {}

  std::vector<EngineEvent> events;
};

class IdleEndpoint final : public EndpointSystem {
 public:
  IdleEndpoint(TESK_SOCKET_WORK_MODE mode, Observer* observer)
      : EndpointSystem(mode, {.host_id = 1}, observer) {}

 private:
  std::vector<uint64_t> LayerOneConnectionIds() const override { return {}; }
  std::vector<uint64_t> LayerTwoConnectionIds() const override { return {}; }
  void InstallLayerTwoEngine(kry::DatabaseServiceIf*) override {}
  void OnLayerOneCreated() override {}
  void OnFirstLayerOneSuccess() override {}
  void HandleEngineEvent(const EngineEvent&, void*) override {}
};

// The words after the subject show whether it was read with the wrong width.
struct HostId {
  // If 8 bytes were read here, a little-endian machine would give 0xffffffff0a0b0c0d instead of
  // 0x0a0b0c0d. The second field keeps such a read inside the object and makes it show.
  uint32_t value;
  uint32_t after = 0xffffffff;
};
struct ConnectionId {
  // Read as 4 bytes, this would give 0x05060708 on a little-endian machine and fail the
  // comparison.
  uint64_t value;
  uint64_t after = ~uint64_t{0};
};

// The engines reuse event numbers with other data: a host id from layer 1 and from an app
// server's layer 2, a connection id from a device's layer 2 for the events of one connection.
TEST(EndpointEvents, AreToldApartByTheirLayerAndNumber) {
  constexpr uint32_t kHost = 0x0a0b0c0d;
  constexpr uint64_t kConnection = 0x0102030405060708;
  const struct {
    TESK_SOCKET_WORK_MODE mode;
    TESK_LAYER from, to;
    PROTOCOL_ENGINE_EVENT_TYPE type;
    // Selects both the object passed in and the id expected back. Layer 2 of a device has rows of
    // either kind: a removed target or a database error comes with a host id.
    bool names_connection;
  } kCases[] = {
      {UE_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_2, kEngineEventConnectionDown, false},
      {UE_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_2, kEngineEventConnectionUp, false},
      {UE_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_2, kEngineEventTooManyTimeouts, false},
      {UE_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_2, kEngineEventTooManyClosures, false},
      {UE_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_1, kEngineEventEngineClose, false},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventConnectionDown, true},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventConnectionUp, true},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventTooManyTimeouts, true},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventTooManyClosures, true},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventTokenRefused, true},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventTargetRemoved, false},
      {UE_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventSaveDbError, false},
      {APP_CLIENT_MODE, TESK_LAYER_1, TESK_LAYER_2, kEngineEventConnectionDown, false},
      {APP_CLIENT_MODE, TESK_LAYER_2, TESK_LAYER_2, kEngineEventTooManyTimeouts, false},
  };
  for (const auto& c : kCases) {
    Observer observer;
    IdleEndpoint endpoint(c.mode, &observer);
    HostId host{kHost};
    ConnectionId connection{kConnection};
    endpoint.CoordinateEngineEvent(
        c.from, c.to, c.type,
        c.names_connection ? static_cast<void*>(&connection) : static_cast<void*>(&host));
    const EngineEvent expected{c.from, c.to, c.type, c.names_connection ? kConnection : kHost};
    // Comparing the whole list also catches an event that is reported twice or not at all.
    EXPECT_EQ(observer.events, std::vector{expected})
        << "mode " << c.mode << ", event " << c.type << " from layer " << c.from;
  }
}

}  // namespace
}  // namespace platform
