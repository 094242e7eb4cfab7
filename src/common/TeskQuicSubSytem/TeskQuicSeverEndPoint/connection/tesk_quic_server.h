#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/timer/timer.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"
#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/quic_error_codes.h"

namespace kry {
class semaphore;
}
namespace net {
class QuicEncryptedPacket;
class TeskQuicSession;
}  // namespace net

class LogItem;
class TeskLowSocketPortInterface;
class TeskQuicKeyExchangeManager;
class TeskQuicSeverEndPoint;

// The accepting side of one client connection: verifies the host, answers its hellos and links its
// streams to the stream node and the relay. It outlasts the sessions that it builds, one for each
// packet-number hop or reset.
//
// Owned by the endpoint's table. It is built on the dispatch loop, and then lives and is deleted on
// the loop of its descriptor. Only the members marked so may be used from elsewhere.
class TeskQuicServer final : public RelayHandleInterface,
                             public SocketDataInIF,
                             public TranferMessageInterface,
                             public LayerOneDirectConnectVisitorInterface {
 public:
  static constexpr size_t kLinkCount = kMaxSlaveIndex + 1;

  TeskQuicServer(TeskQuicSeverEndPoint* endpoint, int sock_fd, uint64_t connection_id);
  TeskQuicServer(const TeskQuicServer&) = delete;
  TeskQuicServer& operator=(const TeskQuicServer&) = delete;
  virtual ~TeskQuicServer();

  // Identity and condition. Any thread.

  uint64_t connection_id() const { return conn_id_; }
  int GetSocketFd() const override { return sock_fd_; }
  int GetWriterFd() override { return sock_fd_; }
  base::MessageLoop* GetMessageLoop() override;
  TeskQuicSeverEndPoint* container() const { return endpoint_; }
  // 0 until host verification has started on the connection's loop.
  uint32_t get_host_id_in_tag() const { return tag_host_id_; }
  net::IPEndPoint remtoe_addr() const;
  // Also true before the host has authenticated.
  bool CheckQuicSessionStateGood() const;
  bool closed() const;
  // From the first accepted hello until the close, also while a hop is being verified.
  bool IsEstablished() const;
  // The statistics as of the first datagram after the previous call.
  net::QuicConnectionStats GetStat();

  // The links of a multi-link host. Any thread.

  bool HasSlave() const;
  uint32_t GetSlaveCount() const;
  UniqueFdDirection GetDirection(uint32_t index) const;
  // `directions` points to kLinkCount bytes.
  void SetSlave(uint32_t count, const void* directions);
  void SetSlavePrachOk(uint32_t host_id);
  bool IsCanStartHostRegister() const;

  // Requests that run on the connection's loop. Any thread.

  void SendVerifyHostReq(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                         uint64_t connection_id, std::unique_ptr<net::QuicEncryptedPacket> packet);
  int SendProtocolMessage(std::unique_ptr<ProtocolMessage> message) override;
  void SendDeleteRequest(QC_ERROR_TYPE cause);
  // Makes way for another connection of the same host. False, with nothing changed, while this one
  // is established. Otherwise it accepts no hello from now on, and its removal follows.
  bool CloseUnlessEstablished();
  void TryStartHostRegisterToRelay(uint32_t host_id);
  void SendAddMultiHostResp(uint32_t result);
  void SendStopLayerOneByPassReq();

  // Threads that wait for the removal. Dispatch loop only.

  void StartSyncWaiting(const char* name, kry::semaphore* semaphore);
  void ReleaseSyncWaiting(const char* name);

  // The interfaces through which data arrives.

  bool processSocketDataIn(int fd, const net::IPEndPoint& self_address,
                           const net::IPEndPoint& peer_address, char* data, int length) override;
  int writeData(uint64_t connection_id, uint32_t stream_id, const iovec* data,
                uint32_t count) override;
  void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) override;
  void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) override;
  void OnHoleTestDone(HoleTestResult result) override;

  void SendTransferMessage(uint8_t type, const char* data, uint32_t length);

 private:
  TeskQuicSeverEndPoint* const endpoint_;
  const int sock_fd_;
  const uint64_t conn_id_;
  std::atomic<uint32_t> tag_host_id_ = 0;
};
