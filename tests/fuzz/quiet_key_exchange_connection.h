#pragma once

#include <cstdint>
#include <string>

#include "net/quic/quic_protocol.h"

namespace test {

// A front gateway's layer-1 connection as its key manager sees it: whatever it would send or
// install goes nowhere. A target adds its id, its store and the options of its hellos.
template <typename Interface>
class QuietKeyExchangeConnection : public Interface {
 public:
  const char* WorkModeName() const override { return "FGW"; }
  int getLayer() const override { return 1; }
  void SendTransferMessage(uint8_t, const char*, uint32_t) override {}
  bool ResetEncrypter(const std::string&) override { return true; }
  bool ResetAlternativeDecrypter(const std::string&) override { return true; }
  void SetConnectionTimeout(int) override {}
  void OnConnectionTimeoutEvt(net::QuicErrorCode) override {}
  void OnSaveDBError() override {}
};

}  // namespace test
