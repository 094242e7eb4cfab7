#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/stranger_holdings.h"

#include "base/strings/stringprintf.h"

std::string StrangerHoldings::Describe() const {
  return base::StringPrintf(
      "fgw:held for strangers: datagrams: %zu  waiting addresses: %zu  host queries: %zu  "
      "unestablished connections: %zu  evicted connections: %zu  waiting datagrams: %zu  "
      "kept answers: %zu  backlog: %zu  unknown ids: %zu  spare buffers: %zu\n",
      datagrams, waiting_addresses, host_queries, unestablished_connections, evicted_connections,
      waiting_datagrams, kept_answers, backlog, unknown_ids, spare_buffers);
}
