#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "service/collector/snmp_sub_agent.h"
#include "service/statistic/report_control.h"

void ReportControl::StartSubSnmpAgent(unsigned gateway_port, unsigned master_agent_port) {
  if (!enabled_snmp_subagent()) return;
  LOG(WARNING) << "StartSubSnmpAgentsnmp sub agent start, gateway_port=" << gateway_port
               << ",master_agent_port=" << master_agent_port;
  kry::create_message_loop("snmp_sub_agent")
      ->PostTask(FROM_HERE, base::Bind(&start_snmp_subagent, gateway_port, master_agent_port));
}
