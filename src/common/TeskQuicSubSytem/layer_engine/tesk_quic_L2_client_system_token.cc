// Asks the peer of a layer-2 connection for a new token when the old one has run out.

#include <utility>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/layer_engine/refresh_timer.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"

using base::Hex;

namespace {

constexpr uint32_t kRefreshVersion = 1;

struct RefreshJWTRespHeader {
  uint32_t host_id = 0;
  uint32_t version = 0;
};

struct RefreshJWTRespV1 {
  RefreshJWTRespHeader header;
  uint32_t result = 0;
  uint32_t expire_seconds = 0;
  std::string jwt;
};

std::optional<RefreshJWTRespV1> ParseRefreshResponse(base::ByteSpan bytes) {
  base::LittleEndianReader reader(bytes);
  RefreshJWTRespV1 response;
  uint32_t jwt_len = 0;
  if (!reader.Read(response.header.host_id) || !reader.Read(response.header.version) ||
      !reader.Read(response.result) || !reader.Read(response.expire_seconds) ||
      !reader.Read(jwt_len) || !reader.ReadString(jwt_len, response.jwt)) {
    return std::nullopt;
  }
  return response;
}

}  // namespace

void TeskClientLayerTwoEngine::StartRefreshTokenTimer(uint64_t connection_id,
                                                      uint32_t expire_seconds) {
  LOG(INFO) << __func__ << ", connectionID=0x" << Hex{connection_id}
            << ", expireSeconds=" << expire_seconds;
  if (expire_seconds == 0) return;
  client_L2_map_.Update(connection_id, [&](LAYERTWO_CLIENT_INFO& record) {
    if (record.refresh_timer) record.refresh_timer->Stop();
    record.refresh_timer = std::make_shared<RefreshTimer>(
        record.runtime, base::TimeDelta::FromSeconds(expire_seconds),
        [this, connection_id] { TokenRefreshTimerExpired(connection_id); });
  });
}

void TeskClientLayerTwoEngine::SendRefreshJWTReq(uint64_t connection_id) {
  LOG(INFO) << __func__ << ", connectionID=0x" << Hex{connection_id};
  const auto client = client_L2_map_.Find(connection_id);
  if (!client || client->L2conStatus != QUIC_L2_STATUS_CONNECTED) {
    LOG(INFO) << "TeskClientLayerTwoEngine::SendRefreshJWTReq error, "
              << (client ? "not connected" : "not found target") << ", connectionid=0x"
              << Hex{connection_id};
    return;
  }
  L2QuicEngine()->clientSendRefreshJWTReq(connection_id, client->clientId, client->jwt);
}

void TeskClientLayerTwoEngine::HandleRefreshJWTResp(uint64_t connection_id, base::ByteSpan bytes) {
  auto response = ParseRefreshResponse(bytes);
  if (!response) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << __func__ << ", drop an incomplete response, length=" << bytes.size();
    return;
  }
  LOG(INFO) << __func__ << ", connectionID=0x" << Hex{connection_id}
            << ", result=" << response->result;
  if (response->header.version != kRefreshVersion || response->result != 0) return;

  const uint32_t host_id = response->header.host_id;
  const auto client = client_L2_map_.Update(connection_id, [&](LAYERTWO_CLIENT_INFO& record) {
    if (record.clientId == host_id) record.jwt = std::move(response->jwt);
  });
  if (client && client->clientId == host_id) {
    StartRefreshTokenTimer(connection_id, response->expire_seconds);
  }
}
