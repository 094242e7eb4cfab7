#pragma once

// What the sources of TeskQuicSeverEndPoint share. Nobody else includes this.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "net/quic/quic_packets.h"

// For the lines that datagrams not yet authenticated can cause.
#define STRANGER_INFO LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
#define STRANGER_VLOG VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
// For the lines that a host can cause with every message.
#define LIMITED_VLOG VLOG_IF(0, WITHIN_LOG_RATE())

// An admitted datagram on its way to a connection.
struct TeskQuicSeverEndPoint::FirstPacket {
  net::IPEndPoint self;
  net::IPEndPoint peer;
  uint64_t connection_id = 0;
  uint32_t host_id = 0;  // 0 on layer 2, where no connection holds a host.
  net::QuicEncryptedPacket packet;
  // The descriptor of the live connection under this id whose hop restart this is, or -1.
  int hop_of = -1;
};

// A server connection, and what the endpoint has filed for it.
struct TeskQuicSeverEndPoint::Client {
  std::unique_ptr<TeskQuicServer> server;
  // The key in host_holders_, or 0.
  uint32_t held_host = 0;
  // The host of the last accepted hello; empty while there was none.
  std::optional<uint32_t> connected_host;
  AdmissionBook::Entry admission;
};
