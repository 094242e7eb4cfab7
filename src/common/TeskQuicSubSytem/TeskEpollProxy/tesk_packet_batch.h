#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/quic_types.h"

class TeskEpollProxy;

namespace net {
class QuicPacketWriter;
}

// Gathers the datagrams that the writers of one protocol thread send while its loop works off its
// tasks, so that the port can hand them to the kernel with one system call. A datagram counts as
// written when it joins. The batch leaves when it is full, before a descriptor of the thread is
// disabled or closed, when a writer goes away, and otherwise in a task that runs once the tasks
// queued before it are done, so before the loop waits. A datagram that the port then refuses blocks
// its writer, as a refused send would have, and its descriptor hears when the socket takes data
// again. One for each thread, made on first use; only that thread touches it.
class TeskPacketBatch {
 public:
  static constexpr size_t kCapacity = 32;

  // The calling thread's.
  static TeskPacketBatch& Current();
  // Sends what the calling thread's batch holds, if it has one.
  static void FlushCurrent();

  TeskPacketBatch();
  TeskPacketBatch(const TeskPacketBatch&) = delete;
  TeskPacketBatch& operator=(const TeskPacketBatch&) = delete;
  ~TeskPacketBatch();

  // Copies the datagram. `self_address` and `callback` must live until the batch leaves.
  void Add(TeskEpollProxy* proxy, base::WeakPtr<net::QuicPacketWriter> writer, int fd,
           TeskLowSocketPriority priority, const char* data, size_t length,
           const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
           const base::Callback<void(int)>& callback);
  void Flush();

  size_t size() const { return count_; }

 private:
  struct Entry {
    base::WeakPtr<net::QuicPacketWriter> writer;
    net::IPEndPoint peer_address;
  };

  void FlushFromTask();
  void ReportRefusals();

  TeskEpollProxy* proxy_ = nullptr;
  size_t count_ = 0;
  bool flush_posted_ = false;
  std::array<Entry, kCapacity> entries_;
  std::array<PortDatagram, kCapacity> datagrams_;
  std::unique_ptr<std::array<char, net::kMaxPacketSize>[]> buffers_;
  base::Closure flush_task_;
};
