#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"

#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/TeskQuicSubSytem/timer/quic_alarm_implement.h"
#include "net/quic/crypto/quic_random.h"

namespace net {

TeskQuicConnectionHelper::TeskQuicConnectionHelper(const QuicEngineBase* engine)
    : random_generator_(QuicRandom::GetInstance()), engine_(engine) {}

TeskQuicConnectionHelper::~TeskQuicConnectionHelper() {
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE()) << "~TeskQuicConnectionHelper";
}

std::unique_ptr<QuicAlarm> TeskQuicConnectionHelper::CreateAlarm(
    std::string_view name, bool is_client, QuicConnectionId connection_id,
    std::unique_ptr<QuicAlarm::Delegate> delegate) {
  return std::make_unique<QuicAlarmImplement>(std::move(delegate), &clock_, name, is_client,
                                              connection_id, engine_->getLayer());
}

}  // namespace net
