#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files/scoped_file.h"
#include "net/quic/connection/quic_connection_helper_interface.h"
#include "net/quic/quic_clock.h"
#include "support/wait.h"

namespace test {

class DeviceSocket;

// The timers and sockets of any number of test devices. It has no thread: its devices receive,
// acknowledge and retransmit only while their one thread is inside a Run call. It outlives them.
class DeviceLoop : public net::QuicConnectionHelperInterface {
 public:
  DeviceLoop();
  ~DeviceLoop() override;

  // Waits at most `limit` for a datagram or a timer, and handles all that is due.
  void RunOnce(std::chrono::microseconds limit);
  // False when `condition` still does not hold after `limit`. It is asked at least once a
  // millisecond, and may use the devices.
  [[nodiscard]] bool RunUntil(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = kPatience);

  const net::QuicClock* GetClock() const override { return &clock_; }
  net::QuicRandom* GetRandomGenerator() override;
  std::unique_ptr<net::QuicAlarm> CreateAlarm(
      std::string_view name, bool is_client, net::QuicConnectionId connection_id,
      std::unique_ptr<net::QuicAlarm::Delegate> delegate) override;

 private:
  friend class DeviceSocket;
  class Alarm;
  struct Inbox;
  using Agenda = std::multimap<net::QuicTime, Alarm*>;

  void Watch(DeviceSocket* socket);
  void Forget(DeviceSocket* socket);
  void Read(int fd);
  void FireDueAlarms();
  void FlushSockets();

  net::QuicClock clock_;
  Agenda agenda_;
  base::ScopedFD epoll_;
  std::unordered_map<int, DeviceSocket*> sockets_;
  std::vector<DeviceSocket*> unflushed_;
  const std::unique_ptr<Inbox> inbox_;
};

// A UDP socket on a free loopback port, which sorts what arrives by connection id. A device has
// one of its own unless it is lent a shared one, which must outlive it.
class DeviceSocket {
 public:
  class Receiver {
   public:
    // The receiver may change the bytes.
    virtual void OnDatagram(char* data, size_t length) = 0;

   protected:
    ~Receiver() = default;
  };

  enum class Sending {
    kAtOnce,
    kBatched,  // By 32, and whatever is left before the loop waits or returns.
  };

  explicit DeviceSocket(DeviceLoop& loop, Sending sending = Sending::kAtOnce);
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;
  ~DeviceSocket();

  uint16_t port() const { return port_; }

  // To a loopback port. What the kernel refuses is lost, like any datagram.
  void Send(uint16_t port, std::string_view datagram);
  void Flush();

  void Attach(uint64_t connection_id, Receiver* receiver) { receivers_[connection_id] = receiver; }
  void Detach(uint64_t connection_id) { receivers_.erase(connection_id); }
  // All that have arrived, also those for no receiver.
  uint64_t datagrams_received() const { return datagrams_received_; }

 private:
  friend class DeviceLoop;
  struct Outbox;

  void Deliver(char* data, size_t length);

  DeviceLoop& loop_;
  base::ScopedFD fd_;
  uint16_t port_ = 0;
  std::unique_ptr<Outbox> outbox_;  // Only when batching.
  std::unordered_map<uint64_t, Receiver*> receivers_;
  uint64_t datagrams_received_ = 0;
};

}  // namespace test
