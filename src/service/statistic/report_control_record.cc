/*
 * Turns a report into updates of the counters that SNMP serves. RecordData lets ReportValues take
 * the block apart for the item and passes the values to Record, which hands them on to set_counter
 * or add_counter. The lists of counters follow the order of the values in the report, so the two
 * must change together.
 */
#include <algorithm>
#include <initializer_list>

#include "base/logging.h"
#include "common/util/log_categories.h"
#include "service/statistic/counters.h"
#include "service/statistic/report_control.h"
#include "service/statistic/report_values.h"

namespace {

// Gives each value to the counter at its position in `counters`.
void Record(decltype(&set_counter) update, const ReportValues& values,
            std::initializer_list<CounterIndex> counters) {
  // The shorter side sets the end: three values for four counters leave the last counter as it is.
  for (size_t i = 0; i < std::min(values.size(), counters.size()); ++i) {
    const uint64_t value = values[i];
    update(counters.begin()[i], &value, sizeof(value));
  }
}

}  // namespace

bool ReportControl::RecordData(StatisticItem item, int len, const void* data) {
  LOG_IF(INFO, enable_snmp_log) << "SNMP RecordData type = " << item;
  const ReportValues values(item, ReportBlock(data, len));
  switch (item) {
    case kEpollLoopThroughput:
      // Throughput is added up: reports of 100 and then 50 raise the counter by 150.
      Record(add_counter, values,
             {UdpSendPacketSize, UdpRecvPacketSize, UdpSendPacketNum, UdpRecvPacketNum});
      return true;
    case kTotalOnlineUser:
      Record(set_counter, values, {OnlineConnectionNum});
      return true;
    case kRelayConnectionStatus:
      LOG_IF(INFO, enable_snmp_log) << "SNMP RecordDataRELAY_CONNECTION_STATUS = " << values[0];
      Record(set_counter, values, {RelayConnectionStatus});
      return true;
    case kRelayPortThroughput:
      Record(add_counter, values,
             {RelayPortSendPacketSize, RelayPortRecvPacketSize, RelayPortSendPacketNum,
              RelayPortRecvPacketNum});
      return true;
    case kServerEndpointCounterStatistic:
      for (size_t i = 0; enable_snmp_log && i < values.size(); ++i) {
        LOG(INFO) << "SNMP RecordData type = " << item << ", i=" << i << ", value = " << values[i];
      }
      // These values replace the old ones, so reports of 100 and then 50 leave 50.
      Record(set_counter, values,
             {ConnectCHLONum, ConnectSHLONum, FgwConnectionTimeoutNum, BgwConnectionTimeoutNum,
              InvalidHostIdDataPacketNum, CHLOPacketDecryptFailureNum, DataPacketDecryptFailureNum,
              InvalidPacketNum});
      return true;
    default:
      return false;
  }
}
