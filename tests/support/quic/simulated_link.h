#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/quic/connection/quic_connection.h"
#include "support/quic/fake_alarm.h"
#include "support/quic/fake_clock.h"
#include "support/quic/fake_random.h"

namespace test {

// What happens to each datagram on a SimulatedLink.
struct LinkConditions {
  net::QuicTime::Delta delay = net::QuicTime::Delta::FromMilliseconds(5);
  int drop_percent = 0;
  int duplicate_percent = 0;
  // A reordered datagram takes up to twice the delay.
  int reorder_percent = 0;
};

// A network between one client and one server connection, on a fake clock and repeatable for a
// seed. It must outlive the connections, and must not run once one of them is destroyed.
class SimulatedLink : public net::QuicConnectionHelperInterface {
 public:
  static constexpr net::QuicConnectionId kConnectionId = 0x0102030405060708;

  // Sees, and may change, each datagram as it is sent. False drops it.
  using Filter = std::function<bool(net::Perspective sender, std::string& datagram)>;

  explicit SimulatedLink(uint64_t seed = 1);
  ~SimulatedLink() override;

  // The connection at one end, on layer 1.
  std::unique_ptr<net::QuicConnection> CreateConnection(
      net::Perspective perspective,
      const net::QuicVersionVector& versions = net::QuicSupportedVersions());
  static net::IPEndPoint Address(net::Perspective perspective);

  // See FakeAlarmQueue::FireInWholeMilliseconds().
  void FireAlarmsInWholeMilliseconds() { alarms_.FireInWholeMilliseconds(); }
  void set_conditions(const LinkConditions& conditions) { conditions_ = conditions; }
  void set_filter(Filter filter) { filter_ = std::move(filter); }
  // From now on every write of that end fails with the error number.
  void FailWrites(net::Perspective sender, int error) { write_error_[sender] = error; }

  // Hands a datagram to one end at once, as if from the other end or from `source`.
  void Deliver(net::Perspective receiver, const std::string& datagram);
  void Deliver(net::Perspective receiver, const std::string& datagram,
               const net::IPEndPoint& source);

  void RunFor(net::QuicTime::Delta duration) { alarms_.RunFor(duration); }
  // False when `done` does not hold after `limit` of simulated time.
  bool RunUntil(const std::function<bool()>& done,
                net::QuicTime::Delta limit = net::QuicTime::Delta::FromSeconds(600));

  const net::QuicClock* GetClock() const override { return &clock_; }
  net::QuicRandom* GetRandomGenerator() override { return &random_; }
  std::unique_ptr<net::QuicAlarm> CreateAlarm(
      std::string_view name, bool is_client, net::QuicConnectionId connection_id,
      std::unique_ptr<net::QuicAlarm::Delegate> delegate) override;

 private:
  class Writer;
  class Arrival;

  struct Datagram {
    net::Perspective receiver;
    std::string bytes;
  };

  net::WriteResult Send(net::Perspective sender, std::string datagram);
  void DeliverDueDatagrams();
  void ScheduleNextArrival();
  bool Happens(int percent) { return static_cast<int>(random_.Below(100)) < percent; }

  FakeClock clock_;
  FakeRandom random_;
  FakeAlarmQueue alarms_{&clock_};
  std::unique_ptr<FakeAlarm> arrival_alarm_;
  LinkConditions conditions_;
  Filter filter_;
  std::multimap<net::QuicTime, Datagram> in_flight_;
  // By perspective.
  std::unique_ptr<Writer> writers_[2];
  net::QuicConnection* connections_[2] = {};
  int write_error_[2] = {};
};

}  // namespace test
