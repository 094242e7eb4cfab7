#pragma once

#include <cstdint>

// The typed messages that the two ends of a connection exchange on the protocol-message stream.
// The channel itself carries any value.
enum TransferMessageType : uint8_t {
  kMsgKeyExpiredInd = 0,
  kMsgPingWithClientNonce = 1,
  kMsgKeyExchangeReq = 2,
  kMsgKeyExchangeResp = 3,
  kMsgClientSaveDbOkInd = 4,
  kMsgRefreshJWTReq = 6,
  kMsgRefreshJWTResp = 7,
  kMsgNATCheckReq = 10,
  kMsgNATCheckRsp = 11,
  kMsgNATHoleTestReq = 12,
  kMsgNATHoleTestRsp = 13,
  kMsgNATByPassDataStartReq = 14,
  kMsgNATByPassDataStopReq = 15,
};
