// A back gateway, which faces the app servers.

#include <cstdio>

#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/util/module_threads.h"
#include "common/util/relay_settings.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

constexpr char kUsage[] = R"(usage: fenrow-back-gateway --listen=IP:PORT --relay=IP:PORT [...]
  --listen=IP:PORT        where app servers reach it
  --relay=IP:PORT         the relay
  --threads=N             protocol threads (4)
)";

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, kUsage);
  const net::IPEndPoint address = launcher.Address("listen");
  const net::IPEndPoint relay = launcher.Address("relay");
  const uint64_t threads =
      launcher.Number("threads", 1, platform::kMostThreads, platform::kDefaultProtocolThreads);

  qc_module_init(BACK_GATEWAY_MODE);
  tesk_module_thread_init();
  qc_epoll_module_init({.total = static_cast<int>(threads)});
  std::snprintf(tesk_relay_tcp_address, sizeof tesk_relay_tcp_address, "%s",
                relay.ToStringWithoutPort().c_str());
  tesk_relay_tcp_port = relay.port();

  platform::Announce("back gateway connecting to the relay at " + relay.ToString());
  qc_create_back_gate_way(address.ToStringWithoutPort(), address.port());
  platform::Announce("back gateway listening on " + address.ToString());
  platform::ServeForEver();
}
