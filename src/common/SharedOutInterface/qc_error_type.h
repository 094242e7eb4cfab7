#pragma once

#include <cstdint>

// Why a hello was refused or a connection closed. Close reasons share this range with the QUIC
// error codes, which lie below it, and a peer may send any value.
enum QC_ERROR_TYPE : uint32_t {
  kQcNoError = 0,
  kQcNoSuchConnection = 10001,
  kQcHandshakeFailed = 10003,
  kQcRemovedByRelay = 10006,
  kQcInvalidHost = 10007,
  kQcHostProhibited = 10008,
  kQcHopMismatch = 10009,
  kQcAuthenticationFailed = 10010,
  kQcKeyExchangeRequired = 10011,  // Clients treat it as kQcAuthenticationFailed.
  kQcMultiHostNotReady = 10012,
  kQcEngineClose = 10014,  // Known only to the layer engines.
  kQcInsufficientBalance = 10015,
  kQcTargetRemoved = 10016,
  kQcTokenRefused = 10017,
  kQcUnknownHostState = 20000,
};
