#include "runtests/simulated_host_store.h"

#include <utility>

#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/util/parameters.h"

namespace {

constexpr size_t kWord = sizeof(uint32_t);
constexpr size_t kQueryAnswerFixedSize = 180;

// An answer has one length for a key and its predecessor.
std::string Resized(std::string key, size_t size) {
  key.resize(size);
  return key;
}

}  // namespace

RelayPacket SuccessAnswer(TeskRelayMsgType type, uint32_t host_id, uint32_t transaction_id) {
  return RelayMessageBuilder(type, 3 * kWord)
      .Write<uint32_t>(host_id)
      .Write<uint32_t>(transaction_id)
      .Write<uint32_t>(0)
      .Finish();
}

SimulatedHostStore::Host::Host()
    : master_key(param_placeholder_key.get()),
      transport_key(master_key),
      old_transport_key(master_key),
      auth_key(master_key),
      old_auth_key(master_key) {}

std::optional<RelayPacket> SimulatedHostStore::Query(base::ByteSpan body) const {
  base::BigEndianReader reader(body);
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  if (!reader.Read(host_id) || !reader.Read(transaction_id)) return std::nullopt;

  // A query stores nothing, since any forged datagram can cause one.
  const auto found = hosts_.find(host_id);
  const Host host = found == hosts_.end() ? Host() : found->second;
  const std::string keys = host.master_key + host.transport_key +
                           Resized(host.old_transport_key, host.transport_key.size()) +
                           host.auth_key + Resized(host.old_auth_key, host.auth_key.size()) +
                           suite_;
  return RelayMessageBuilder(TESK_RELAY_MSG_QUERY_HOST_RESP, kQueryAnswerFixedSize + keys.size())
      .Write<uint32_t>(host_id)
      .Write<uint32_t>(transaction_id)
      .Write<uint32_t>(0)
      .Write<uint64_t>(host.send_hop)
      .Write<uint64_t>(host.receive_hop)
      .Write<uint64_t>(param_key_exchange_interval.get())
      .WriteZeros(kKeyMessageReservedSize)
      .Write<uint32_t>(host.master_key.size())
      .Write<uint32_t>(host.transport_key.size())
      .Write<uint32_t>(host.auth_key.size())
      .Write<uint32_t>(suite_.size())
      .WriteBytes(base::AsBytes(keys))
      .Finish();
}

std::optional<RelayPacket> SimulatedHostStore::UpdateHop(base::ByteSpan body, uint64_t Host::*hop,
                                                         TeskRelayMsgType answer) {
  base::BigEndianReader reader(body);
  uint32_t host_id = 0;
  uint64_t value = 0;
  if (!reader.Read(host_id) || !reader.Skip(kWord) || !reader.Read(value)) return std::nullopt;
  hosts_[host_id].*hop = value;
  return SuccessAnswer(answer, host_id);
}

std::optional<RelayPacket> SimulatedHostStore::UpdateSendHop(base::ByteSpan body) {
  return UpdateHop(body, &Host::send_hop, TESK_RELAY_MSG_UPDATE_SEND_HOP_RESP);
}

std::optional<RelayPacket> SimulatedHostStore::UpdateReceiveHop(base::ByteSpan body) {
  return UpdateHop(body, &Host::receive_hop, TESK_RELAY_MSG_UPDATE_RECV_HOP_RESP);
}

std::optional<RelayPacket> SimulatedHostStore::AddNewKey(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t transport_length = 0;
  uint32_t auth_length = 0;
  std::string transport_key;
  std::string auth_key;
  if (!reader.Read(host_id) || !reader.Read(transaction_id) ||
      !reader.Skip(kKeyMessageReservedSize) || !reader.Read(transport_length) ||
      !reader.Read(auth_length) || !reader.ReadString(transport_length, transport_key) ||
      !reader.ReadString(auth_length, auth_key) ||
      transport_length + auth_length > HOST_KEY_MAX_LENGTH) {
    return std::nullopt;
  }
  Host& host = hosts_[host_id];
  host.transport_key = std::move(transport_key);
  host.auth_key = std::move(auth_key);
  return SuccessAnswer(TESK_RELAY_MSG_ADD_NEW_KEY_RESP, host_id, transaction_id);
}

std::optional<RelayPacket> SimulatedHostStore::SetCurrentKey(base::ByteSpan body) {
  uint32_t host_id = 0;
  if (!base::BigEndianReader(body).Read(host_id)) return std::nullopt;
  Host& host = hosts_[host_id];
  host.old_transport_key = host.transport_key;
  host.old_auth_key = host.auth_key;
  return SuccessAnswer(TESK_RELAY_MSG_SET_CURRENT_KEY_RESP, host_id);
}
