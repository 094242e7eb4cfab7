#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/util/parameter.h"
#include "include/orvel/connection_notify_type.h"

// What socket test programs that run inside a device or an application server share.

namespace kry {
class LumoEndpointConfig;
}

extern Parameter<int> init_database;      // system:init_database
extern Parameter<int> L2DataTestEnd;      // test:L2DataTestEnd
extern Parameter<int> test_service_mode;  // test:test_service_mode

// The test programs stop when this is not 0. Any change of test:L2DataTestEnd sets it.
extern std::atomic<int> exit_flg;
void L2_data_tpt_test_end(const char* group, const char* key, void* old_value, void* new_value);

// The host that the test programs connect to, of at most 63 characters. Set it before they start.
void LumoSetAppServerHostName(const char* text);
const char* LumoGetAppServerHostName();

std::string ue_hostname(int n);

// Empty in the gateway.
std::shared_ptr<kry::LumoEndpointConfig> GetGlobalConfig();

// Starts the client test when the list "enabled_service" names "TestService".
void ClientL2ConnectionEvtNotify(std::shared_ptr<kry::LumoEndpointConfig> config,
                                 unsigned connection_id, CONNECTION_NOTIFY_TYPE type, bool flag,
                                 int value, void* data);

// No client test is built in, so every value of test:test_service_mode is unsupported and fatal.
void start_ue_client_test(unsigned connection_id);
