#include "service/statistic/reporter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/logging.h"
#include "service/statistic/report_control.h"
#include "service/statistic/report_values.h"

namespace {

constexpr size_t kSlaveLinks = 8;
constexpr size_t kMaxThreadsShown = 18;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;

uint64_t Kilobits(uint64_t bytes) { return bytes * 8 / 1024; }

std::string JoinKilobits(const ReportValues& values, size_t count, const char* separator) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += std::to_string(Kilobits(values[i]));
  }
  return text;
}

void LogRoundTripTimes(const ReportValues& values) {
  for (size_t end = 2; end <= values.size(); end += 2) {
    LOG(WARNING) << "\t[" << end << "] RTT statistic: host_id: 0x" << std::hex << values[end - 2]
                 << std::dec << " \t rtt="
                 << static_cast<int64_t>(values[end - 1]) / kMicrosecondsPerMillisecond << "(ms)";
  }
}

void LogReport(StatisticItem item, const ReportValues& values) {
  switch (item) {
    case kLayerOneSlave:
      LOG(WARNING) << "Slave statistic(kb): " << JoinKilobits(values, kSlaveLinks, " ");
      return;
    case kLayerTwoThreadThroughput:
      LOG(WARNING) << "L2 statistic(kb): "
                   << JoinKilobits(values, std::min(values.size(), kMaxThreadsShown), ", ");
      return;
    case kEpollLoopThroughput:
      LOG(WARNING) << "EpollLoop Throughput statistic: sent=" << Kilobits(values[0])
                   << "(kb) read=" << Kilobits(values[1]) << "(kb)";
      return;
    case kTotalOnlineUser:
      LOG(WARNING) << "User count statistic: active=" << values[0] << " total=" << values[1];
      return;
    case kRttStatistic:
      LogRoundTripTimes(values);
      return;
    case kRelayPortThroughput:
      LOG(WARNING) << "relay_statics:  snd_data_indication_cnt= " << values[4]
                   << " send size = " << values[5] << " rcv_data_indication_cnt= " << values[6]
                   << " rcv size = " << values[7] << " tcp_tx size= " << values[0]
                   << " tcp_rx size= " << values[1] << " tcp_tx packages= " << values[2]
                   << " tcp_rx packages= " << values[3];
      return;
    case kRelayConnectionStatus:
    case kServerEndpointCounterStatistic:
      return;
  }
  CHECK(0 && "Type Mismatch");
}

}  // namespace

void IReporter::SendReport(StatisticItem item, int len, void* data) {
  Publish(item, ReportBlock(data, len));
  std::free(data);
}

void IReporter::Publish(StatisticItem item, std::span<const std::byte> block) {
  LogReport(item, ReportValues(item, block));
  ReportControl::RecordData(item, static_cast<int>(block.size()), block.data());
}
