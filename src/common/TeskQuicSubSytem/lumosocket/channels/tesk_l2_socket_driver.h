#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_socket_driver.h"

class LumoSocketManagerIf;
class lumoSocketNode;

// Opens, writes, reads and closes the application streams of a layer-2 connection, and passes their
// events to the socket manager. Owned by the node, on its loop.
class TeskL2SocketDriver : public TeskSocketDriver {
 public:
  TeskL2SocketDriver(LumoSocketManagerIf* socket_manager, lumoSocketNode* node);
  TeskL2SocketDriver(const TeskL2SocketDriver&) = delete;
  TeskL2SocketDriver& operator=(const TeskL2SocketDriver&) = delete;

  // TeskSocketDriver:
  void dataSendCanWriteCb(uint32_t stream_id) override;
  int writev(int fd, uint32_t stream_id, const iovec* iov, int count) override;
  int readv(int fd, uint32_t stream_id, const iovec* iov, int count) override;
  net::TeskQuicDataStream* createStream() override;
  int closeStream(uint32_t stream_id) override;
  void OnCloseStream(uint32_t stream_id) override;
  net::TeskQuicDataStream* GetStreamByStreamId(uint32_t stream_id) override;
  void onRead(net::TeskQuicDataStream* stream, int available) override;
  int GetAvailableDataCount(uint32_t stream_id) override;
  int GetCanWriteBufferSize(uint32_t stream_id) override;

  // Like readv, but consumes nothing.
  int peek(uint32_t stream_id, const iovec* iov, int count);
  bool IsStreamAvailable(uint32_t stream_id) { return GetStreamByStreamId(stream_id) != nullptr; }
  void DeleteClosedStream(uint32_t stream_id);
  // Tells the socket of every stream, from a posted task.
  void OnConnectionTimeoutNotify();

  // For the node.
  void BindSocketStream(uint32_t stream_id);
  void Reset();
  void SetCongestionWindow(uint64_t window);

  // For the send buffer scheduler, on any thread.
  void BlockSocketWrite(uint32_t stream_id);
  void SocketCanWrite(uint32_t stream_id, int fd);
  void SocketBufferSendDone(uint32_t stream_id);
  uint64_t GetBandWidth() const { return avaliable_bandwidth_in_bytes_; }
  void SetBandWidth(uint64_t bytes);
  void UpdateBandWidth();

 private:
  static constexpr double kBandwidthBudget = 367'001.6125;

  void ConnectionTimeoutNotify();
  void CheckRunOnNodeLoop() const;
  uint64_t connection_id() const;

  LumoSocketManagerIf* const socket_manager_;
  lumoSocketNode* const lumo_socket_node_;
  std::unordered_set<uint32_t> stream_set_;
  std::atomic<bool> low_layer_blocked_ = false;
  std::atomic<uint64_t> avaliable_bandwidth_in_bytes_ = static_cast<uint64_t>(kBandwidthBudget);
  std::atomic<uint64_t> congestion_window_in_bytes_ = 0;
  base::WeakPtrFactory<TeskL2SocketDriver> weak_factory_{this};
};
