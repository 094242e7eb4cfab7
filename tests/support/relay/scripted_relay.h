#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// The relay's message types.
namespace relay_type {
inline constexpr uint8_t kQuery = 0, kQueryAnswer = 1, kRegister = 2, kRegisterAnswer = 3,
                         kUnregister = 4, kStream = 6, kDatagram = 7, kShutdown = 17,
                         kShutdownAnswer = 18, kPing = 19, kPong = 20, kControl = 22, kSendHop = 33,
                         kReceiveHop = 35, kAddKey = 37, kAddKeyAnswer = 38, kSetKey = 39,
                         kGateway = 41, kGatewayAnswer = 42, kNotify = 45;
}  // namespace relay_type

// One message that a gateway sent.
struct RelayMessage {
  uint8_t type() const { return bytes[1]; }
  // Big-endian numbers, at offsets from the start of the header.
  uint32_t Word(size_t offset) const;
  uint64_t Long(size_t offset) const;
  // The host that a request is about; the target of data and indications.
  uint32_t host() const { return Word(4); }
  uint32_t source() const { return Word(8); }
  uint64_t hop() const { return Long(12); }
  // The data of a stream message, a datagram or a control indication.
  std::string payload() const;

  std::string bytes;  // With the header.
  int link = 0;       // Connections count from 0 in the order they were accepted.
};

// What the relay knows of a host.
struct RelayHost {
  static constexpr char kDefaultKey[] = "9051906290519062";

  uint32_t state = 0;  // The result of a query.
  uint64_t send_hop = 0;
  uint64_t receive_hop = 0;
  uint64_t key_lifetime = 1'728'000;
  std::string master_key = kDefaultKey;
  std::string transport_key = kDefaultKey;
  std::string old_transport_key = kDefaultKey;
  std::string auth_key = kDefaultKey;
  std::string old_auth_key = kDefaultKey;
  std::string suite = "1";
};

// Messages as a relay writes them, for ScriptedRelay::Send.
std::string RelayWord(uint32_t value);
std::string RelayFrame(uint8_t type, std::string_view body);
std::string RelayStream(uint32_t target, uint32_t source, std::string_view data);
std::string RelayDatagram(uint32_t target, uint32_t source, std::string_view data);
std::string RelayControl(uint32_t target, uint32_t source, uint8_t indication,
                         std::string_view data = {});
std::string RelayShutdown(uint32_t host, uint32_t reason = 0);
std::string RelayQueryAnswer(uint32_t host, uint32_t transaction, const RelayHost& record);

// A relay on a free loopback port that records what it receives and does what a test tells it to.
// Untold, it admits every host, stores hops and keys, and routes data to the link that registered
// the target. It shares no code with the gateway. It has its own thread; any thread may call it.
class ScriptedRelay {
 public:
  static constexpr int kNewestLink = -1;
  enum class Ending { kOrderly, kReset };

  ScriptedRelay();
  ~ScriptedRelay();

  uint16_t port() const;
  // Makes the gateway of this process connect here. Call it before the gateway starts.
  void UseForThisProcess() const;

  // What has arrived, oldest first.
  std::vector<RelayMessage> Received() const;
  std::vector<RelayMessage> Received(uint8_t type) const;
  size_t Count(uint8_t type) const;
  size_t Count(uint8_t type, uint32_t host) const;
  // False when fewer than `count` such messages have arrived within kPatience.
  [[nodiscard]] bool WaitFor(uint8_t type, size_t count = 1) const;
  [[nodiscard]] bool WaitForHost(uint8_t type, uint32_t host, size_t count = 1) const;
  void ClearReceived();
  // For bulk traffic: stream messages and datagrams are still counted by type, but not kept.
  void SetRecordData(bool record);

  int open_links() const;
  int accepted_links() const;
  bool IsRegistered(uint32_t host) const;

  // relay.SetHost(0x105, {.state = 2}).
  void SetHost(uint32_t host, RelayHost record);
  RelayHost Host(uint32_t host) const;
  // Changes an entry of the version table in the answer to a gateway's registration.
  void SetVersion(uint8_t type, uint8_t version);

  // How messages of a type are treated from now on. A held, delayed or dropped request takes effect
  // at once: it is its answer, or the forwarding of data, that waits or is lost.
  void Hold(uint8_t type);
  void Delay(uint8_t type, std::chrono::milliseconds delay);
  void Drop(uint8_t type);
  // The request has no effect, and its answer carries `result`.
  void Refuse(uint8_t type, uint32_t result = 1);
  // Back to normal; what was held is sent.
  void Release(uint8_t type);

  // Queues raw bytes behind all earlier output. The link must be open.
  void Send(std::string_view bytes, int link = kNewestLink);

  // Reads at most this many bytes a millisecond from each link: 0 stops, nothing lifts the limit.
  void LimitReading(std::optional<size_t> bytes);

  // Stops listening, writes what is queued and then `last_words` to every link, and ends the links.
  // Routes and held answers are lost; hosts and the record stay.
  void Die(Ending ending = Ending::kOrderly, std::string_view last_words = {});
  // Listens again, on the same port.
  void ComeBack();

 private:
  class Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace test
