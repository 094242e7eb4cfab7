#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "base/memory/held_cost.h"
#include "common/TeskQuicSubSytem/relay/held_charge.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"

namespace base {
class MessageLoop;
}

class RelayHandleInterface;

// One received message on its way into a client's stream.
struct Relay_Protocol_Buffer_Node {
  enum class Kind : int32_t { kStream = 0, kDatagram = 1, kControl = 2 };

  // `payload` lies inside `message`.
  Relay_Protocol_Buffer_Node(Kind node_kind, TcpRelayPacket message, base::ByteSpan payload)
      : data(payload.data()),
        kind(node_kind),
        total_datalen(payload.size()),
        packet(std::move(message)) {}

  base::ByteSpan unsent() const { return {data + total_sendlen, total_datalen - total_sendlen}; }

  // What the node takes in memory with its message: the message's block and the list's entry,
  // the node and its two links, each as the allocator hands it out.
  static size_t MemoryFor(size_t message_size) {
    return held_cost::OfAllocation(message_size) +
           held_cost::OfAllocation(sizeof(Relay_Protocol_Buffer_Node) + 2 * sizeof(void*));
  }
  size_t memory() { return MemoryFor(packet.bytes().size()); }

  const uint8_t* data;
  Kind kind;
  uint32_t datagram_sequence = 0;
  uint32_t total_datalen;
  uint32_t total_sendlen = 0;
  TcpRelayPacket packet;
  bool merged = false;
  HeldCharge charge;
};

using RelayNodeList = std::list<Relay_Protocol_Buffer_Node>;

// The binding of a host id to the connection that serves it. The event handle's table owns it;
// whoever looks it up shares it, and must expect it to have ended since.
struct tagHOST_CONTEXT {
  tagHOST_CONTEXT(uint32_t host, uint64_t connection_id, int descriptor, base::MessageLoop* loop,
                  int slot, RelayHandleInterface* server)
      : host_id(host),
        fd(descriptor),
        connectionId(connection_id),
        runtime(loop),
        protocol_buffer_pool_index(slot),
        quic_server(server) {}

  // Any thread may read the constants.
  // In an order that leaves no padding: every host has one.
  const uint32_t host_id;
  const int fd;  // Tells the connection from another with the same id.
  const uint64_t connectionId;
  base::MessageLoop* const runtime;
  const int protocol_buffer_pool_index;

  // Any thread. The memory of the host's data on its way and waiting here, which
  // `system:relay_host_hold_limit` bounds, and the messages that the bound turned away. Before the
  // list, whose nodes give their charges back as it goes.
  HeldAccount held_memory;
  std::atomic<uint64_t> refused_messages{0};
  // The same for control indications, which `system:relay_indication_hold_limit` bounds apart, so
  // that a host which takes none still gets its layer-2 frames.
  HeldAccount held_indication_memory;

  // The rest belongs to `runtime`.
  enum class Place : uint8_t { kNone, kPooled, kParked };

  RelayHandleInterface* quic_server;  // Null once the binding has ended.
  bool authenticated = false;
  Place place = Place::kNone;
  RelayNodeList protocol_list{};
  // By stream id, those that took nothing in the last walk over the list.
  uint32_t blocked_streams = 0;
  uint32_t drop_count = 0;  // How often the buffered data was dropped.
};

// What one read pass brought for one host.
struct RelayHostList {
  std::shared_ptr<tagHOST_CONTEXT> host_context;
  RelayNodeList nodes;
};
