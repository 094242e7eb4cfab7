#include "platform/launchers/common/endpoint_launcher.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/SharedOutInterface/host_id.h"
#include "platform/echo.h"

namespace platform {
namespace {

constexpr char kStoreKeyVariable[] = "FENROW_STORE_KEY";

// Never from the command line, which every user of the machine can read.
std::string ReadStoreKey(const Launcher& launcher) {
  std::string key;
  if (launcher.Has("store-key-file")) {
    const std::string path = launcher.Text("store-key-file");
    std::ifstream file(path);
    if (!std::getline(file, key) || key.empty()) launcher.Refuse("cannot read a key from " + path);
  } else if (const char* value = std::getenv(kStoreKeyVariable)) {
    key = value;
  }
  if (key.empty()) {
    launcher.Refuse(std::string("the store needs a key: give --store-key-file or set ") +
                    kStoreKeyVariable);
  }
  return key;
}

std::string LinkName(uint64_t link_host_id) {
  const uint32_t index = HOST_ID_SLAVE_INDEX(link_host_id);
  return index == 0 ? "layer 1" : "slave link " + std::to_string(index);
}

}  // namespace

const char kEndpointUsage[] = R"(  --host=ID               this host's id
  --gateway=IP:PORT,...   the gateway, and others to try when it is silent
  --store=FILE            this host's keys and packet numbers; keep it as long as the relay runs
  --store-key-file=FILE   its first line is the store's key; otherwise FENROW_STORE_KEY holds that
  --local=IP              the address to send from (0.0.0.0)
  --port=PORT             the echo port of streams; datagrams use the next (7000)
  --threads=N             protocol threads (4)
  --stun=IP:PORT,...      STUN servers, all on the first one's port, for a direct path to the
                          peer; without them all traffic goes through the gateways
)";

EndpointSettings ReadEndpointSettings(const Launcher& launcher) {
  std::vector<std::string> stun_servers;
  uint16_t stun_port = 0;
  if (launcher.Has("stun")) {
    const std::vector<net::IPEndPoint> servers = launcher.Addresses("stun");
    for (const net::IPEndPoint& server : servers) {
      stun_servers.push_back(server.ToStringWithoutPort());
    }
    stun_port = servers.front().port();
  }
  return {.host_id = launcher.HostId("host"),
          .local_address = launcher.Ip("local", "0.0.0.0"),
          .gateways = launcher.Addresses("gateway"),
          .store_path = launcher.Text("store"),
          .store_key = ReadStoreKey(launcher),
          .protocol_threads = static_cast<int>(
              launcher.Number("threads", 2, kMostThreads, kDefaultProtocolThreads)),
          .stun_servers = std::move(stun_servers),
          .stun_port = stun_port};
}

uint16_t ReadEchoPort(const Launcher& launcher) {
  return launcher.Number("port", 1, UINT16_MAX - 1, kDefaultEchoPort);
}

bool StagePrinter::WaitUntilUp(CONNECTION_NOTIFY_TYPE layer, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return have_been_up_.contains(layer); });
}

bool StagePrinter::WaitForDirectPath(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const int seen = bypass_results_;
  if (!changed_.wait_for(lock, limit, [&] { return bypass_results_ > seen; })) return false;
  return direct_paths_ > 0;
}

// A link that stays down says so at every attempt, and only the first is printed.
void StagePrinter::OnEngineEvent(const EngineEvent& event) {
  if (event.type == kEngineEventBypassResult) {
    Announce(event.success ? "direct path up" : "no direct path");
    std::lock_guard lock(mutex_);
    ++bypass_results_;
    direct_paths_ = event.success ? 1 : 0;
    return changed_.notify_all();
  }
  if (event.type == kEngineEventBypassStopped) {
    Announce("direct path stopped");
    std::lock_guard lock(mutex_);
    direct_paths_ = 0;
    return;
  }
  if (event.from != TESK_LAYER_1) return;
  std::lock_guard lock(mutex_);
  if (event.type == kEngineEventConnectionUp && links_up_.insert(event.subject).second) {
    Announce(LinkName(event.subject) + " up");
  } else if (event.type == kEngineEventConnectionDown && links_up_.erase(event.subject) > 0) {
    Announce(LinkName(event.subject) + " down");
  }
}

void StagePrinter::OnConnectionResult(const ConnectionResult& result) {
  const bool layer_two = result.kind == kLayerTwoConnectionResult;
  if (!result.success) {
    return Announce(std::string(layer_two ? "layer 2" : "layer 1") + " refused with cause " +
                    std::to_string(result.error_code));
  }
  if (layer_two) Announce("layer 2 up");
  std::lock_guard lock(mutex_);
  have_been_up_.insert(result.kind);
  changed_.notify_all();
}

}  // namespace platform
