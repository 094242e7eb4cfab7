#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/SharedOutInterface/app_socket_connect_info.h"

namespace net {
class TeskQuicDataStream;
}

class LumoSocketManagerIf;
class QuicEngine;
class lumoSocketNode;

// The body of a connect record. It is big-endian, unlike the header in front of it.
struct ConnectInfoHelper {
  static constexpr size_t kSize = 36;

  // False when the source or the destination is not IPv4. Such a proxy is written as none.
  bool from(const AppSocketConnectInfo& request);
  void to(AppSocketConnectInfo& request) const;

  std::array<uint8_t, kSize> bytes{};
};

// The connect-record channel of a layer-2 connection: announces the stream of a connecting socket
// to the peer, and gives the peer's records to the socket manager. Owned by the node, on its loop.
class L2ControlStreamSocket {
 public:
  static constexpr uint32_t CONNECT_REQUEST = 0;
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kRecordSize = kHeaderSize + ConnectInfoHelper::kSize;

  L2ControlStreamSocket(lumoSocketNode* node, QuicEngine* engine, int stream_id);
  L2ControlStreamSocket(const L2ControlStreamSocket&) = delete;
  L2ControlStreamSocket& operator=(const L2ControlStreamSocket&) = delete;

  int Id() const { return stream_id_; }

  // kRecordSize, or -1 with errno EPROTO without a stream or for an address that is not IPv4.
  int write(const AppSocketConnectInfo& request);

  // For the node.
  void onRead(net::TeskQuicDataStream* stream, int available);
  void Reset() { received_ = 0; }

 private:
  using Record = std::array<uint8_t, kRecordSize>;

  void OnRecord(const Record& record);

  lumoSocketNode* const node_;
  const int stream_id_;
  LumoSocketManagerIf* const socket_manager_;  // Without one, records are dropped.
  Record record_{};
  size_t received_ = 0;
};
