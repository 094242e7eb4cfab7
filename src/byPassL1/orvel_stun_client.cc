#include "byPassL1/orvel_stun_client.h"

#include <cerrno>
#include <tuple>
#include <utility>

#include "base/logging.h"
#include "base/threading/thread.h"
#include "byPassL1/stun/stun_client_c.h"

namespace {

constexpr size_t kStunThreadStackBytes = 128 * 1024;
constexpr char kBehaviorMode[] = "behavior";

bool MeansAnyAddress(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

bool ToEndPoint(const sockaddr_storage& address, uint32_t length, net::IPEndPoint* endpoint) {
  return endpoint->FromSockAddr(reinterpret_cast<const sockaddr*>(&address), length);
}

// Whether the address converts, and what it converts to; the default end point when it does not.
std::pair<bool, net::IPEndPoint> EndPointOf(const sockaddr_storage& address, uint32_t length) {
  net::IPEndPoint endpoint{net::IPAddressNumber{0, 0, 0, 0}, 0};
  const bool converted = ToEndPoint(address, length, &endpoint);
  if (!converted) endpoint = {net::IPAddressNumber{0, 0, 0, 0}, 0};
  return {converted, endpoint};
}

}  // namespace

LayerOneDirectConnectCfg FromStunClientResults_C(const StunClientResults_C& results) {
  LayerOneDirectConnectCfg cfg;
  cfg.can_bypass = results.fBindingTestSuccess != 0;
  if (!cfg.can_bypass) return cfg;
  cfg.nat_type = results.fBehaviorTestSuccess != 0 ? results.natType : 0;
  bool local_converted = false, mapped_converted = false;
  std::tie(local_converted, cfg.self_local_address) =
      EndPointOf(results.addrLocal, results.addrLocalLength);
  std::tie(mapped_converted, cfg.self_real_address) =
      EndPointOf(results.addrMapped, results.addrMappedLength);
  VLOG(1) << "FromStunClientResults_C, localResult = " << local_converted
          << ", mappedResult = " << mapped_converted;
  return cfg;
}

void STUNClientProcess(const std::string& server_host, uint16_t server_port,
                       const std::string& local_host, uint16_t local_port,
                       STUNClientVistorInterface* visitor) {
  StunClientArgs_C args;
  stun_client_args_c_init(&args);
  args.serverHost = server_host.c_str();
  args.serverPort = server_port;
  args.localAddress = MeansAnyAddress(local_host) ? nullptr : local_host.c_str();
  args.localPort = local_port;
  args.mode = kBehaviorMode;

  StunClientResults_C results{};
  if (const int ret = stun_client_udp_loop(&args, &results); ret != 0) {
    results.fBindingTestSuccess = 0;
    LOG(INFO) << "STUNClientProcess, stun_client_udp_loop error: ret=" << ret
              << ", errno=" << errno;
  } else {
    const auto [local_converted, local] = EndPointOf(results.addrLocal, results.addrLocalLength);
    const auto [mapped_converted, mapped] =
        EndPointOf(results.addrMapped, results.addrMappedLength);
    LOG(INFO) << "STUNClientProcess, StunClientResults_C: fBindingTestSuccess="
              << results.fBindingTestSuccess << ", localResult=" << local_converted
              << ", addrLocal=" << local.ToString() << ", mappedResult=" << mapped_converted
              << ", addrMapped=" << mapped.ToString()
              << ", fBehaviorTestSuccess=" << results.fBehaviorTestSuccess
              << ", natType=" << results.natType;
  }
  if (visitor) visitor->OnNATNewHoleDone(FromStunClientResults_C(results));
}

OrvelSTUNClient::OrvelSTUNClient(std::shared_ptr<base::Thread> thread,
                                 const std::string& server_host, uint16_t server_port)
    : server_host_(server_host), server_port_(server_port), thread_(std::move(thread)) {}

OrvelSTUNClient::~OrvelSTUNClient() = default;

void OrvelSTUNClient::SetVistor(STUNClientVistorInterface* visitor) { visitor_ = visitor; }

void OrvelSTUNClient::StartGetNewHole(uint16_t local_port) { StartGetNewHoleImpl("", local_port); }

void OrvelSTUNClient::StartGetNewHole(std::string local_host) {
  StartGetNewHoleImpl(local_host, 0);
}

void OrvelSTUNClient::StartGetNewHoleImpl(const std::string& local_host, uint16_t local_port) {
  LOG(INFO) << "StartGetNewHoleImpl, local_addr: " << local_host << ", local_port: " << local_port;
  thread_->message_loop()->PostTask(FROM_HERE, [host = server_host_, port = server_port_,
                                                local_host, local_port, visitor = visitor_.load()] {
    STUNClientProcess(host, port, local_host, local_port, visitor);
  });
}

OrvelSTUNClientFactory::OrvelSTUNClientFactory(int thread_number,
                                               const std::vector<std::string>& server_addr_list,
                                               uint16_t port)
    : server_addr_list_(server_addr_list), server_port_(port) {
  LOG(INFO) << "OrvelSTUNClientFactory, server_addr_list_ has " << server_addr_list_.size()
            << " addrs";
  for (size_t i = 0; i < server_addr_list_.size(); ++i) {
    LOG(INFO) << "server_addr_list_[" << i << "]: " << server_addr_list_[i];
  }
  CHECK(thread_number > 0);
  for (int i = 0; i < thread_number; ++i) {
    auto thread = std::make_shared<base::Thread>("stunclient" + std::to_string(i));
    CHECK(thread->StartWithOptions({base::MessageLoop::Type::kDefault, kStunThreadStackBytes}));
    CHECK(thread->WaitUntilThreadStarted());
    thread_pool_.push_back(std::move(thread));
  }
}

// A detection in progress finishes first: base::Thread stops once its loop is idle.
OrvelSTUNClientFactory::~OrvelSTUNClientFactory() = default;

std::shared_ptr<STUNClientInterface> OrvelSTUNClientFactory::GetSTUNClient(
    const std::string& server_host) {
  CHECK(!thread_pool_.empty() && "thread_pool_ is empty!");
  const uint32_t index = (counter_.fetch_add(1) + 1) % thread_pool_.size();
  return std::make_shared<OrvelSTUNClient>(thread_pool_[index], server_host, server_port_);
}

void OrvelSTUNClientVistorDemo::OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) {
  LOG(INFO) << "OnNATNewHoleDone, LayerOneDirectConnectCfg: can_bypass=" << cfg.can_bypass
            << ", nat_type=" << cfg.nat_type
            << ", self_local_address=" << cfg.self_local_address.ToString()
            << ", self_real_address=" << cfg.self_real_address.ToString();
}
