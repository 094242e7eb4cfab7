#pragma once

#include <memory>

#include "common/util/log_item.h"
#include "common/util/parameter.h"

extern LogItem g_LogSocketMulitPoller;  // socket:multiPoller
extern LogItem g_LogEpollPoller;        // socket:EpollPoller
extern LogItem g_LogQuicServer;         // Server:QuicServer
extern LogItem g_LogQuilanHook;         // hook:Quilan
extern LogItem g_LogSocketTRX;          // socket:TRX
extern LogItem g_LogMySQL;              // db:MySQL
extern LogItem g_OrvelVpnDebug;         // vpn:Debug
extern LogItem g_OrvelVpnInfor;         // vpn:Infor
extern LogItem g_OrvelNATHoleInfor;     // NAT_HOLE:Infor
extern LogItem g_OrvelNATHoleDebug;     // NAT_HOLE:Debug
extern LogItem g_OrvelVpnDnsDebug;      // vpn:DnsDebug
extern LogItem g_LogCipherInfo;         // cipher:Infor
extern LogItem epoll_port_log;          // system:epoll_port
extern LogItem enable_snmp_log;         // test:enable_snmp_log

// Switches of ordinary log statements.
extern Parameter<int> g_LogSocketInfo;        // socket:InfoLog
extern Parameter<int> g_LogSocketDebug;       // socket:DebugLog
extern Parameter<int> g_LogNWTCP;             // nwtcp:DebugLog
extern Parameter<int> g_LogNWTCP_Info;        // nwtcp:InfoLog
extern Parameter<int> g_ios_nw_read_max_len;  // nwtcp:ios_nw_read_max_len
extern Parameter<int> g_LogPrintKey;          // key:DebugLog

namespace kry {

// The category "KRY:", which is on at start.
LogItem* get_debug_log();

// Holds the two log categories of a module, both named "module:" and on at start. Owned by that
// module.
class LumoModuleLog {
 public:
  explicit LumoModuleLog(const char* module);
  virtual ~LumoModuleLog();

 protected:
  std::shared_ptr<LogItem> info_log_;
  std::shared_ptr<LogItem> debug_log_;
};

}  // namespace kry
