#pragma once

#include <cstdint>

#include "common/SharedOutInterface/qc_error_type.h"

class LogItem;
class TeskConnectionOption;
class TeskQuicServer;

// Decides what a layer-1 hello and a public reset do to a server connection. The connection owns
// one of each state for its whole life, so a handler may go on after it has made another state
// current. The connection's loop only.
class TeskQuicServerState {
 public:
  TeskQuicServerState(const TeskQuicServerState&) = delete;
  TeskQuicServerState& operator=(const TeskQuicServerState&) = delete;
  virtual ~TeskQuicServerState() = default;

  // The connection has made sure that `options` name the verified host.
  virtual void evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options);
  virtual void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause);
  virtual void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause);
  virtual void evtResetMessageIn(uint64_t connection_id, uint32_t host_id);

  const char* GetStateName() const { return name_; }

 protected:
  TeskQuicServerState(const char* name, TeskQuicServer* server);

  void HandHelloToResume(uint64_t connection_id, TeskConnectionOption* options);
  void DropBufferedRelayData(uint32_t host_id);

  const char* const name_;
  TeskQuicServer* const server_;
  const LogItem& log_;
};

// No hello has been accepted yet. It also verifies and answers hellos on behalf of Resume.
class TeskQuicServerStateSetup final : public TeskQuicServerState {
 public:
  explicit TeskQuicServerStateSetup(TeskQuicServer* server)
      : TeskQuicServerState("TeskQuicServerStateSetup", server) {}

  void evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;

 private:
  void RegisterHost(uint64_t connection_id);
};

// The host is connected. A further hello is a resume, and a reset replaces the session.
class TeskQuicServerStateActive final : public TeskQuicServerState {
 public:
  explicit TeskQuicServerStateActive(TeskQuicServer* server)
      : TeskQuicServerState("TeskQuicServerStateActive", server) {}

  void evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;
};

// The client has started again, so relay data that waited for it is stale.
class TeskQuicServerStateResume final : public TeskQuicServerState {
 public:
  explicit TeskQuicServerStateResume(TeskQuicServer* server)
      : TeskQuicServerState("TeskQuicServerStateResume", server) {}

  void evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, QC_ERROR_TYPE cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;
};
