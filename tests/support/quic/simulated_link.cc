/*
 * Carries datagrams between two connections in simulated time. A connection's Writer hands each
 * packet to Send, which applies write errors, the filter and the random conditions and files the
 * surviving copies in in_flight_ by arrival time. One alarm, set to the earliest arrival, delivers
 * what is due. It shares a queue with the alarms made through CreateAlarm, so RunUntil plays
 * network and timers in one order.
 */
#include "support/quic/simulated_link.h"

#include <gtest/gtest.h>

#include <utility>

namespace test {
namespace {

using net::Perspective;
using net::QuicTime;

Perspective PeerOf(Perspective perspective) {
  return perspective == net::IS_CLIENT ? net::IS_SERVER : net::IS_CLIENT;
}

// Lends a connection the writer that the link keeps.
class LendingFactory : public net::QuicConnection::PacketWriterFactory {
 public:
  explicit LendingFactory(net::QuicPacketWriter* writer) : writer_(writer) {}
  net::QuicPacketWriter* Create(net::QuicConnection*) const override { return writer_; }

 private:
  net::QuicPacketWriter* const writer_;
};

}  // namespace

class SimulatedLink::Writer : public net::QuicPacketWriter {
 public:
  Writer(SimulatedLink* link, Perspective sender) : link_(link), sender_(sender) {}

  net::WriteResult WritePacket(char* buffer, size_t length, const net::IPAddressNumber&,
                               const net::IPEndPoint&, const net::QuicPacketView*) override {
    EXPECT_FALSE(blocked_);
    EXPECT_LE(length, net::kMaxPacketSize);
    return link_->Send(sender_, std::string(buffer, length));
  }
  bool IsWriteBlockedDataBuffered() const override { return false; }
  bool IsWriteBlocked() const override { return blocked_; }
  void SetWriteBlock() override { blocked_ = true; }
  void SetWritable() override { blocked_ = false; }
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override {
    return net::kMaxPacketSize;
  }

 private:
  SimulatedLink* const link_;
  const Perspective sender_;
  bool blocked_ = false;
};

class SimulatedLink::Arrival : public net::QuicAlarm::Delegate {
 public:
  explicit Arrival(SimulatedLink* link) : link_(link) {}

  QuicTime OnAlarm() override {
    link_->DeliverDueDatagrams();
    // DeliverDueDatagrams has already set the alarm for the next arrival, so no new deadline is
    // returned.
    return QuicTime::Zero();
  }

 private:
  SimulatedLink* const link_;
};

// alarms_ is declared before arrival_alarm_, so the queue exists when the alarm is made here and
// is still there when the alarm's destructor takes itself off the list.
SimulatedLink::SimulatedLink(uint64_t seed)
    : random_(seed), arrival_alarm_(alarms_.CreateAlarm(std::make_unique<Arrival>(this))) {}

SimulatedLink::~SimulatedLink() = default;

net::IPEndPoint SimulatedLink::Address(Perspective perspective) {
  return perspective == net::IS_SERVER ? net::IPEndPoint({192, 0, 2, 1}, 3000)
                                       : net::IPEndPoint({192, 0, 2, 2}, 40000);
}

std::unique_ptr<net::QuicConnection> SimulatedLink::CreateConnection(
    Perspective perspective, const net::QuicVersionVector& versions) {
  // Making this end's connection again frees the writer lent to the earlier one, which must be
  // gone by then.
  writers_[perspective] = std::make_unique<Writer>(this, perspective);
  auto connection = std::make_unique<net::QuicConnection>(
      kConnectionId, Address(PeerOf(perspective)), this,
      LendingFactory(writers_[perspective].get()), /*owns_writer=*/false, perspective,
      /*is_secure=*/false, versions);
  connection->SetLayer(1);
  connections_[perspective] = connection.get();
  return connection;
}

std::unique_ptr<net::QuicAlarm> SimulatedLink::CreateAlarm(
    std::string_view name, bool, net::QuicConnectionId,
    std::unique_ptr<net::QuicAlarm::Delegate> delegate) {
  return alarms_.CreateAlarm(std::move(delegate), std::string(name));
}

net::WriteResult SimulatedLink::Send(Perspective sender, std::string datagram) {
  if (write_error_[sender] != 0) return {net::WRITE_ERROR, write_error_[sender]};
  // Taken before the filter can change the datagram, so the sender sees its own length accepted,
  // also when the datagram is then dropped.
  const net::WriteResult sent(net::WRITE_OK, static_cast<int>(datagram.size()));
  if ((filter_ && !filter_(sender, datagram)) || Happens(conditions_.drop_percent)) return sent;
  for (int copies = Happens(conditions_.duplicate_percent) ? 2 : 1; copies > 0; --copies) {
    QuicTime arrival = clock_.Now() + conditions_.delay;
    if (Happens(conditions_.reorder_percent)) {
      // With a delay of 5 ms and a draw of 40 the copy takes 7 ms. Each copy draws for itself, so
      // duplicates can arrive apart.
      arrival = arrival + conditions_.delay.Multiply(random_.Below(101) / 100.0);
    }
    in_flight_.emplace(arrival, Datagram{PeerOf(sender), datagram});
  }
  ScheduleNextArrival();
  return sent;
}

void SimulatedLink::ScheduleNextArrival() {
  if (in_flight_.empty()) return;
  arrival_alarm_->Update(in_flight_.begin()->first, QuicTime::Delta::Zero());
}

void SimulatedLink::DeliverDueDatagrams() {
  while (!in_flight_.empty() && in_flight_.begin()->first <= clock_.Now()) {
    // Taken out of the map first, since delivery may make the receiver send and so add to
    // in_flight_. With a delay of zero, such a reply is delivered in this same loop.
    const auto datagram = in_flight_.extract(in_flight_.begin());
    Deliver(datagram.mapped().receiver, datagram.mapped().bytes);
  }
  // Alarms that fire in whole milliseconds may come before the datagram is due; then the loop does
  // nothing and the alarm is set again.
  ScheduleNextArrival();
}

void SimulatedLink::Deliver(Perspective receiver, const std::string& datagram) {
  Deliver(receiver, datagram, Address(PeerOf(receiver)));
}

void SimulatedLink::Deliver(Perspective receiver, const std::string& datagram,
                            const net::IPEndPoint& source) {
  if (!connections_[receiver]) return;
  connections_[receiver]->ProcessUdpPacket(
      Address(receiver), source, net::QuicEncryptedPacket(datagram.data(), datagram.size()));
}

bool SimulatedLink::RunUntil(const std::function<bool()>& done, QuicTime::Delta limit) {
  const QuicTime end = clock_.Now() + limit;
  while (!done()) {
    const QuicTime next = alarms_.NextDeadline();
    // Also ends the wait when no alarm is set, as the next deadline is then infinite. The clock
    // stays at the last deadline played, not at `end`.
    if (next > end) return false;
    alarms_.RunUntil(QuicTime::Max(next, clock_.Now()));
  }
  return true;
}

}  // namespace test
