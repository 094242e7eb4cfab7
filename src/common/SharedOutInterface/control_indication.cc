#include "common/SharedOutInterface/control_indication.h"

#include "base/logging.h"

std::vector<uint8_t> EncodeCtrlIndication(CtrlIndicationHead head, uint8_t type,
                                          base::ByteSpan data) {
  CHECK_LE(data.size(), kMaxCtrlIndicationData);
  std::vector<uint8_t> record(kCtrlIndicationHeaderSize + data.size());
  base::LittleEndianWriter(record)
      .Write<uint16_t>(static_cast<uint16_t>(record.size() - kCtrlIndicationLengthSize))
      .Write<uint32_t>(head.target_host_id)
      .Write<uint32_t>(head.host_id)
      .Write<uint8_t>(type)
      .WriteBytes(data);
  return record;
}

std::array<uint8_t, kAppServerRestartSize> EncodeAppServerRestart(uint64_t connection_id) {
  std::array<uint8_t, kAppServerRestartSize> data{};
  base::LittleEndianWriter(data).Write<uint64_t>(connection_id);
  return data;
}

std::optional<uint64_t> ParseAppServerRestart(base::ByteSpan data) {
  uint64_t connection_id = 0;
  if (!base::LittleEndianReader(data).Read(connection_id)) return std::nullopt;
  return connection_id;
}
