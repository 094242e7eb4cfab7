#include "common/util/log_categories.h"

LogItem g_LogSocketMulitPoller(LogItem::kVerbose, "socket", "multiPoller", LogItem::kOff);
LogItem g_LogEpollPoller(LogItem::kVerbose, "socket", "EpollPoller", LogItem::kOff);
LogItem g_LogQuicServer(LogItem::kVerbose, "Server", "QuicServer", LogItem::kOff);
LogItem g_LogQuilanHook(LogItem::kVerbose, "hook", "Quilan", LogItem::kOff);
LogItem g_LogSocketTRX(LogItem::kVerbose, "socket", "TRX", LogItem::kOff);
LogItem g_LogMySQL(LogItem::kVerbose, "db", "MySQL", LogItem::kOff);
LogItem g_OrvelVpnDebug(LogItem::kVerbose, "vpn", "Debug", LogItem::kOff);
LogItem g_OrvelVpnInfor(LogItem::kVerbose, "vpn", "Infor", LogItem::kOff);
LogItem g_OrvelNATHoleInfor(LogItem::kVerbose, "NAT_HOLE", "Infor", LogItem::kOn);
LogItem g_OrvelNATHoleDebug(LogItem::kVerbose, "NAT_HOLE", "Debug", LogItem::kOff);
LogItem g_OrvelVpnDnsDebug(LogItem::kVerbose, "vpn", "DnsDebug", LogItem::kOff);
LogItem g_LogCipherInfo(LogItem::kVerbose, "cipher", "Infor", LogItem::kOff);
LogItem epoll_port_log(LogItem::kInfo, "system", "epoll_port", LogItem::kOff);
LogItem enable_snmp_log(LogItem::kVerbose, "test", "enable_snmp_log", LogItem::kOff);

Parameter<int> g_LogSocketInfo("socket", "InfoLog", 0);
Parameter<int> g_LogSocketDebug("socket", "DebugLog", 0);
Parameter<int> g_LogNWTCP("nwtcp", "DebugLog", 0);
Parameter<int> g_LogNWTCP_Info("nwtcp", "InfoLog", 0);
Parameter<int> g_ios_nw_read_max_len("nwtcp", "ios_nw_read_max_len", 320000);
Parameter<int> g_LogPrintKey("key", "DebugLog", 0);

namespace kry {
namespace {

LogItem debug_log(LogItem::kInfo, "KRY", "", LogItem::kOn);

}  // namespace

LogItem* get_debug_log() { return &debug_log; }

LumoModuleLog::LumoModuleLog(const char* module)
    : info_log_(std::make_shared<LogItem>(LogItem::kInfo, module, "", LogItem::kOn)),
      debug_log_(std::make_shared<LogItem>(LogItem::kInfo, module, "", LogItem::kOn)) {}

LumoModuleLog::~LumoModuleLog() = default;

}  // namespace kry
