#pragma once

#include <memory>
#include <string_view>

#include "net/quic/quic_alarm.h"
#include "net/quic/quic_protocol.h"

namespace net {

class QuicClock;
class QuicRandom;

// Gives a connection its clock, random source and alarms. Owned by the connection's owner, and
// outlives the connection; protocol thread only.
class QuicConnectionHelperInterface {
 public:
  virtual ~QuicConnectionHelperInterface() = default;

  virtual const QuicClock* GetClock() const = 0;
  virtual QuicRandom* GetRandomGenerator() = 0;

  // The alarm fires on the connection's protocol thread. The first three arguments only identify
  // it; a connection passes a string literal as `name`.
  virtual std::unique_ptr<QuicAlarm> CreateAlarm(std::string_view name, bool is_client,
                                                 QuicConnectionId connection_id,
                                                 std::unique_ptr<QuicAlarm::Delegate> delegate) = 0;
};

}  // namespace net
