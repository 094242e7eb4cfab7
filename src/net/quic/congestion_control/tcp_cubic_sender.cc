/*
 * Records the window that a packet-counting sender ends with, and passes acks that arrive while
 * the window is not the limit on to its curve.
 */
#include "net/quic/congestion_control/tcp_cubic_sender.h"

#include "base/metrics/histogram.h"

namespace net {
namespace {

constexpr bool FLAGS_reset_cubic_epoch_when_app_limited = true;

void RecordFinalWindow(uint64_t packets) {
  // Looked up once, then shared by every sender in the process.
  static base::HistogramBase* const histogram =
      base::Histogram::FactoryGet("Net.QuicSession.FinalTcpCwnd", /*minimum=*/1,
                                  /*maximum=*/1'000'000, /*bucket_count=*/50, /*flags=*/1);
  histogram->Add(static_cast<int>(packets));
}

}  // namespace

TcpCubicSender::~TcpCubicSender() { RecordFinalWindow(window()); }

void TcpCubicSender::OnApplicationLimited() {
  if (FLAGS_reset_cubic_epoch_when_app_limited) cubic_.OnApplicationLimited();
}

}  // namespace net
