#pragma once

// What server and client connections do alike when they set a session up.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/TeskQuicSubSytem/keys/cipher_suite.h"
#include "net/quic/quic_config.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

class QuicEngine;

namespace net {

class IPEndPoint;
class QuicConnection;
class QuicConnectionHelperInterface;
class TeskQuicSession;

// The bits of a packet's first byte that a hello reserves for its connection.
inline constexpr uint32_t kReserveBitsMask = 0xC0;

// In seconds. A key may name any lifetime, and a deadline must not wrap into the past.
inline constexpr int64_t kMaxKeyLifetime = int64_t{100} * 365 * 24 * 3600;

bool UsesLargeInitialWindow(int layer);
// A configuration with the initial flow-control windows of that layer.
QuicConfig MakeConnectionConfig(int layer);

// An initialised session without keys, observer or descriptor. `helper` must outlive it.
std::unique_ptr<TeskQuicSession> MakeSession(QuicEngine* engine,
                                             QuicConnectionHelperInterface* helper,
                                             Perspective perspective, QuicConnectionId id,
                                             const IPEndPoint& self_address,
                                             const IPEndPoint& peer_address,
                                             const QuicConfig& config);

// What the application sockets of the engine's host hold for the connection stays within their
// receive total from the connection's first byte, before any socket has taken one of its streams;
// nothing on a host without them.
void BoundByApplicationSockets(TeskQuicSession& session, const QuicEngine& engine);

// The fixed channels whose readers on that layer read each frame as it arrives, so that the process
// total on buffered frames never refuses a frame of theirs that lands where they have read to.
void ReadChannelsOnArrival(TeskQuicSession& session, int layer);

QuicTag PacketProtectionTag(CIPHER_SUITE suite);

// Whether a client's datagram opens with the transport key `key`, as a session given that key
// would open it. Reads nothing beyond the datagram.
bool OpensWithTransportKey(std::string_view datagram, std::string_view key, QuicTag algorithm);

// The overall time-out, which counts from the connection's creation, that ends `seconds` from now.
QuicTime::Delta OverallTimeoutFromNow(const QuicConnection& connection, int64_t seconds);

}  // namespace net
