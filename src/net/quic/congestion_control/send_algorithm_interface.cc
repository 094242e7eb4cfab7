/*
 * Turns a congestion control type into a sender that the caller owns. One class counts packets and
 * one counts bytes, and each serves both CUBIC and Reno through a flag. The sender keeps the RTT
 * statistics and connection statistics as raw pointers, so both must outlive it.
 */
#include "net/quic/congestion_control/send_algorithm_interface.h"

#include "base/logging.h"
#include "net/quic/congestion_control/tcp_cubic_bytes_sender.h"
#include "net/quic/congestion_control/tcp_cubic_sender.h"

namespace net {
namespace {

constexpr bool FLAGS_quic_use_conservative_receive_buffer = true;
// With the flag on, 0.6 of the 524,288-byte default buffer is about 314,572 bytes.
constexpr float kUsableReceiveBufferFraction =
    FLAGS_quic_use_conservative_receive_buffer ? kConservativeReceiveBufferFraction : 0.95f;

// In packets.
constexpr auto kDefaultMaxWindow = static_cast<uint64_t>(
    kUsableReceiveBufferFraction * float{kDefaultSocketReceiveBuffer} / float{kDefaultTCPMSS});

}  // namespace

std::unique_ptr<SendAlgorithmInterface> SendAlgorithmInterface::Create(
    const QuicClock* clock, const RttStats* rtt_stats, CongestionControlType type,
    QuicConnectionStats* stats, uint64_t initial_congestion_window) {
  switch (type) {
    case kCubic:
    case kReno:
      return std::make_unique<TcpCubicSender>(clock, rtt_stats, type == kReno,
                                              initial_congestion_window, kDefaultMaxWindow, stats);
    case kCubicBytes:
    case kRenoBytes:
      return std::make_unique<TcpCubicBytesSender>(clock, rtt_stats, type == kRenoBytes,
                                                   initial_congestion_window, kDefaultMaxWindow,
                                                   stats);
    case kBBR:
      LOG(ERROR) << "BbrTcpSender is not supported.";
      break;
  }
  // Reached by kBBR after its log line, and without one by a value outside the enum, as the switch
  // has no default case.
  return nullptr;
}

}  // namespace net
