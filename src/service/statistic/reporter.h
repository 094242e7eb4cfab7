#pragma once

#include <cstddef>
#include <span>

// What a reporter can be asked for, with the values of its data block. They are unsigned, have 64
// bits unless noted, and count from the previous report unless noted.
enum StatisticItem : int {
  // Bytes sent on each of the eight slave links.
  kLayerOneSlave = 0,
  // Bytes, one value for each protocol thread.
  kLayerTwoThreadThroughput = 1,
  // UDP bytes sent, bytes received, packets sent, packets received.
  kEpollLoopThroughput = 2,
  // 32 bits: the connections that are active now, and all that exist.
  kTotalOnlineUser = 3,
  // For each connection, its host id and its round-trip time in microseconds.
  kRttStatistic = 4,
  // 32 bits: 1 while the relay socket is open, else 0.
  kRelayConnectionStatus = 5,
  // TCP bytes sent, bytes received, packets sent, packets received; data indications sent, their
  // bytes, data indications received, their bytes.
  kRelayPortThroughput = 6,
  // Totals since start: client hellos, server hellos, front-gateway time-outs, back-gateway
  // time-outs, packets with an unknown host id, hello decrypt failures, data decrypt failures,
  // invalid packets.
  kServerEndpointCounterStatistic = 7,
};

// A source of statistics. Once registered with ReportControl it must live until the process ends.
class IReporter {
 public:
  virtual ~IReporter() = default;

  // Called on the "Statistic" thread. The report may be sent at once, or later from any thread.
  virtual void DoReport(StatisticItem item) = 0;

  // Logs the report and records it in the counters. `data` holds `len` bytes from malloc and is
  // freed here.
  static void SendReport(StatisticItem item, int len, void* data);

  // The same for values that stay with the caller: SendValues(item, std::span(totals)).
  template <typename T, size_t N>
  static void SendValues(StatisticItem item, std::span<T, N> values) {
    Publish(item, std::as_bytes(values));
  }

 private:
  static void Publish(StatisticItem item, std::span<const std::byte> block);
};
