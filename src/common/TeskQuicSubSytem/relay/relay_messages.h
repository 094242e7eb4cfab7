#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/byte_io.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_frame.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"

// The bodies of the relay's messages. Every parser gives nothing for a body that is too short.

inline constexpr uint8_t kUnregistrationVersion = 2;
// The unused block in front of the key lengths of a message that carries keys.
inline constexpr size_t kKeyMessageReservedSize = 128;
inline constexpr size_t HOST_KEY_MAX_LENGTH = 192;

// Builds one message in a single allocation. The fields must fill the announced body exactly.
class RelayMessageBuilder {
 public:
  RelayMessageBuilder(TeskRelayMsgType type, size_t body_size, uint8_t version = 1);

  template <std::integral T>
  RelayMessageBuilder& Write(std::type_identity_t<T> value) {
    writer_.Write<T>(value);
    return *this;
  }
  RelayMessageBuilder& WriteLittleEndian(uint32_t value);
  RelayMessageBuilder& WriteBytes(base::ByteSpan bytes);
  RelayMessageBuilder& WriteZeros(size_t size);

  RelayPacket Finish();

 private:
  RelayPacket packet_;
  base::BigEndianWriter writer_;
};

// The shape of the short answers and of the shutdown request.
struct RelayHostResult {
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;  // Unused by all but the answer to new keys.
  uint32_t result = 0;
};
using RelayUpdateNextSendHopResponse = RelayHostResult;
using RelayUpdateNextRecvHopResponse = RelayHostResult;
using RelayAddNewKeyResp = RelayHostResult;
using RelaySetCurrentKeyResp = RelayHostResult;
std::optional<RelayHostResult> ParseHostResult(base::ByteSpan body);

struct RelayQueryHostResponse {
  // Without its `error`, and without keys when they are over the limit or cut short.
  std::unique_ptr<evtHostQueryRsp> answer;
  uint64_t key_length = 0;  // As announced.
  bool has_valid_keys = false;
};
std::optional<RelayQueryHostResponse> ParseQueryHostResponse(base::ByteSpan body);

// The relay's interface version of each message type.
std::optional<base::ByteSpan> ParseGatewayRegistrationResponse(base::ByteSpan body);

struct RelayDataIndication {
  uint32_t target_host_id = 0;
  uint32_t source_host_id = 0;
  uint32_t datagram_sequence = 0;
  base::ByteSpan data;
};
std::optional<RelayDataIndication> ParseStreamIndication(base::ByteSpan body);
std::optional<RelayDataIndication> ParseDatagramIndication(base::ByteSpan body);

// The indications that the relay itself raises. All others are those of clients, passed on.
enum TeskRelayControlIndType : uint8_t {
  kRelayIndTargetHostUnreachable = 0,
  kRelayIndHostUnreachable = 1,
  kRelayIndHostProhibited = 3,
  kRelayIndTargetHostProhibited = 4,
  kRelayIndNotice = 7,
};

struct RelayControlIndication {
  uint32_t target_host_id = 0;
  uint32_t source_host_id = 0;
  uint8_t type = 0;
};
std::optional<RelayControlIndication> ParseControlIndication(base::ByteSpan body);

// Rewrites a parsed message, in place, as the record that a client reads on its control stream.
base::ByteSpan ConvertToClientRecord(TcpRelayPacket& message,
                                     const RelayControlIndication& indication);

// The start of a client's notification, which it writes little-endian. Its items follow.
struct tagL1_NOTIFY_RELAY_INDICATION {
  uint32_t host_id = 0;
  uint32_t item_count = 0;
  uint32_t total_size = 0;  // With these three words.
};

// Under system:DumpAllL2Data, logs the frame that a stream message carries.
void tryDumpL2PacketSeq(base::ByteSpan message, const char* mode_name);
