#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/TeskQuicSubSytem/relay/relay_packet.h"

// The hops and keys of the simulator's hosts, which outlast registrations and links. Owned by the
// simulator; its thread only.
class SimulatedHostStore {
 public:
  explicit SimulatedHostStore(int cipher_suite) : suite_(std::to_string(cipher_suite)) {}

  // Each takes the body of a request and gives its answer, or nothing for a malformed request.
  std::optional<RelayPacket> Query(base::ByteSpan body) const;
  std::optional<RelayPacket> UpdateSendHop(base::ByteSpan body);
  std::optional<RelayPacket> UpdateReceiveHop(base::ByteSpan body);
  std::optional<RelayPacket> AddNewKey(base::ByteSpan body);
  std::optional<RelayPacket> SetCurrentKey(base::ByteSpan body);

 private:
  struct Host {
    Host();

    uint64_t send_hop = 0;
    uint64_t receive_hop = 0;
    std::string master_key;
    std::string transport_key;
    std::string old_transport_key;
    std::string auth_key;
    std::string old_auth_key;
  };

  std::optional<RelayPacket> UpdateHop(base::ByteSpan body, uint64_t Host::*hop,
                                       TeskRelayMsgType answer);

  const std::string suite_;
  std::unordered_map<uint32_t, Host> hosts_;
};

// The short answer that says a request has succeeded.
RelayPacket SuccessAnswer(TeskRelayMsgType type, uint32_t host_id, uint32_t transaction_id = 0);
