#pragma once

#include <cstdint>
#include <list>
#include <memory>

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

  const uint8_t* data;
  Kind kind;
  uint32_t datagram_sequence = 0;
  uint32_t total_datalen;
  uint32_t total_sendlen = 0;
  TcpRelayPacket packet;
  bool merged = false;
};

using RelayNodeList = std::list<Relay_Protocol_Buffer_Node>;

// The binding of a host id to the connection that serves it. The event handle's table owns it;
// whoever looks it up shares it, and must expect it to have ended since.
struct tagHOST_CONTEXT {
  // Any thread may read the constants.
  const uint32_t host_id;
  const uint64_t connectionId;
  const int fd;  // Tells the connection from another with the same id.
  base::MessageLoop* const runtime;
  const int protocol_buffer_pool_index;

  // The rest belongs to `runtime`.
  enum class Place { kNone, kPooled, kParked };

  RelayHandleInterface* quic_server;  // Null once the binding has ended.
  bool authenticated = false;
  RelayNodeList protocol_list{};
  Place place = Place::kNone;
  uint32_t drop_count = 0;  // How often the buffered data was dropped.
};

// What one read pass brought for one host.
struct RelayHostList {
  std::shared_ptr<tagHOST_CONTEXT> host_context;
  RelayNodeList nodes;
};
