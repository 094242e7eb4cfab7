#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byPassL1/stun_client_factory.h"

namespace base {
class Thread;
}
struct StunClientResults_C;

// The outcome of one STUN run as the bypass sees it: all default unless the binding test succeeded.
LayerOneDirectConnectCfg FromStunClientResults_C(const StunClientResults_C& results);

// One blocking detection in "behavior" mode against `server_host`; it reports to `visitor`, when
// there is one, on the calling thread. An empty, "0.0.0.0" or "::" local host means any.
void STUNClientProcess(const std::string& server_host, uint16_t server_port,
                       const std::string& local_host, uint16_t local_port,
                       STUNClientVistorInterface* visitor);

// Detects through one STUN server on a thread of its factory. Shared by its users; a detection
// that it has posted does not hold it, only its visitor, which must outlive the detection.
class OrvelSTUNClient final : public STUNClientInterface {
 public:
  OrvelSTUNClient(std::shared_ptr<base::Thread> thread, const std::string& server_host,
                  uint16_t server_port);
  OrvelSTUNClient(const OrvelSTUNClient&) = delete;
  OrvelSTUNClient& operator=(const OrvelSTUNClient&) = delete;
  ~OrvelSTUNClient();

  // STUNClientInterface. Any thread; the visitor is the one set when the detection is posted.
  void SetVistor(STUNClientVistorInterface* visitor) override;
  void StartGetNewHole(uint16_t local_port) override;
  void StartGetNewHole(std::string local_host) override;

 private:
  void StartGetNewHoleImpl(const std::string& local_host, uint16_t local_port);

  std::atomic<STUNClientVistorInterface*> visitor_{nullptr};
  const std::string server_host_;
  const uint16_t server_port_;
  const std::shared_ptr<base::Thread> thread_;
};

// Hands out STUN clients, spread over threads "stunclient0", "stunclient1", ... that it starts at
// once and that run as long as it exists. Owned by whoever made it; any thread may ask it.
class OrvelSTUNClientFactory final : public STUNClientFactory {
 public:
  // A server port of 0 means the STUN default, 3478.
  OrvelSTUNClientFactory(int thread_number, const std::vector<std::string>& server_addr_list,
                         uint16_t port);
  OrvelSTUNClientFactory(const OrvelSTUNClientFactory&) = delete;
  OrvelSTUNClientFactory& operator=(const OrvelSTUNClientFactory&) = delete;
  ~OrvelSTUNClientFactory();

  // STUNClientFactory:
  std::shared_ptr<STUNClientInterface> GetSTUNClient(const std::string& server_host) override;
  std::vector<std::string> GetSTUNServerHostList() override { return server_addr_list_; }

  // Which thread the next client gets, for tests.
  const std::shared_ptr<base::Thread>& thread(size_t index) const { return thread_pool_[index]; }

 private:
  const std::vector<std::string> server_addr_list_;
  const uint16_t server_port_;
  std::vector<std::shared_ptr<base::Thread>> thread_pool_;
  std::atomic<uint32_t> counter_{0};
};

// Only logs the results that it receives.
class OrvelSTUNClientVistorDemo final : public STUNClientVistorInterface {
 public:
  void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) override;
};
