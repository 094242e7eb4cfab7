#pragma once

#include <memory>
#include <string_view>

#include "net/quic/connection/quic_connection_helper_interface.h"
#include "net/quic/quic_clock.h"

class QuicEngineBase;

namespace net {

// Gives connections the real clock, the process's random source and timer-queue alarms. Owned by a
// server or client connection or by the server endpoint; it must outlive the alarms that it made.
class TeskQuicConnectionHelper : public QuicConnectionHelperInterface {
 public:
  explicit TeskQuicConnectionHelper(const QuicEngineBase* engine);
  ~TeskQuicConnectionHelper() override;

  const QuicClock* GetClock() const override { return &clock_; }
  QuicRandom* GetRandomGenerator() override { return random_generator_; }
  std::unique_ptr<QuicAlarm> CreateAlarm(std::string_view name, bool is_client,
                                         QuicConnectionId connection_id,
                                         std::unique_ptr<QuicAlarm::Delegate> delegate) override;

 private:
  QuicClock clock_;
  QuicRandom* const random_generator_;
  const QuicEngineBase* const engine_;
};

}  // namespace net
