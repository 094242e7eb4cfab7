#include "common/util/test_hooks.h"

#include <algorithm>
#include <cstdio>

#include "base/logging.h"
#include "common/conf/lumo_endpoint_config.h"

namespace {

char g_app_server_host[64] = "0.0.0.2";
std::shared_ptr<kry::LumoEndpointConfig> g_global_config;

}  // namespace

Parameter<int> init_database("system", "init_database", 0);
Parameter<int> L2DataTestEnd("test", "L2DataTestEnd", 0, L2_data_tpt_test_end);
Parameter<int> test_service_mode("test", "test_service_mode", 0);

std::atomic<int> exit_flg = 0;

void L2_data_tpt_test_end(const char*, const char*, void*, void*) {
  VLOG(0) << "L2_data_tpt_test_end";
  exit_flg = 1;
}

void LumoSetAppServerHostName(const char* text) {
  std::snprintf(g_app_server_host, sizeof(g_app_server_host), "%s", text);
}

const char* LumoGetAppServerHostName() { return g_app_server_host; }

std::string ue_hostname(int n) { return std::to_string(n); }

std::shared_ptr<kry::LumoEndpointConfig> GetGlobalConfig() { return g_global_config; }

void ClientL2ConnectionEvtNotify(std::shared_ptr<kry::LumoEndpointConfig> config,
                                 unsigned connection_id, CONNECTION_NOTIFY_TYPE, bool, int, void*) {
  if (!config) return;
  const std::vector<std::string> services = config->GetStringList("enabled_service");
  if (std::ranges::find(services, "TestService") == services.end()) return;
  VLOG(0) << "TestService on ,start UE client send data test";
  start_ue_client_test(connection_id);
}

void start_ue_client_test(unsigned connection_id) {
  CHECK(0) << "unsupported test_service_mode " << test_service_mode.get() << " for connection "
           << connection_id;
}
