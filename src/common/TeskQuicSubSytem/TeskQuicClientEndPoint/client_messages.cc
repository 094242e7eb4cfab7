#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/client_messages.h"

#include <algorithm>

#include "base/byte_io.h"

namespace {

constexpr size_t kRefreshHeaderSize = 12;
constexpr size_t kNotificationHeaderSize = 12;
constexpr size_t kItemHeaderSize = 4;

base::ByteSpan DataOf(const tagIndication_msg_item& item) {
  return {item.data.data(), std::min<size_t>(item.length, item.data.size())};
}

}  // namespace

std::vector<uint8_t> RefreshJWTReqV1::Encode() const {
  std::vector<uint8_t> bytes(kRefreshHeaderSize + jwt.size());
  base::LittleEndianWriter writer(bytes);
  writer.Write<uint32_t>(host_id).Write<uint32_t>(kVersion);
  writer.Write<uint32_t>(static_cast<uint32_t>(jwt.size())).WriteBytes(base::AsBytes(jwt));
  return bytes;
}

std::vector<uint8_t> EncodeRelayNotification(uint32_t host_id,
                                             std::span<const tagIndication_msg_item> items) {
  size_t total = kNotificationHeaderSize;
  for (const tagIndication_msg_item& item : items) total += kItemHeaderSize + DataOf(item).size();

  std::vector<uint8_t> bytes(total);
  base::LittleEndianWriter writer(bytes);
  writer.Write<uint32_t>(host_id).Write<uint32_t>(static_cast<uint32_t>(items.size()));
  writer.Write<uint32_t>(static_cast<uint32_t>(total));
  for (const tagIndication_msg_item& item : items) {
    const base::ByteSpan data = DataOf(item);
    writer.Write<uint16_t>(item.type).Write<uint16_t>(static_cast<uint16_t>(data.size()));
    writer.WriteBytes(data);
  }
  return bytes;
}
