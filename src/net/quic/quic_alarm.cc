/*
 * Holds the deadline of a one-shot timer, with the zero time meaning unset, and leaves the
 * scheduling to SetImpl and CancelImpl.
 */
#include "net/quic/quic_alarm.h"

#include <utility>

#include "base/logging.h"

namespace net {

QuicAlarm::QuicAlarm(std::unique_ptr<Delegate> delegate) : delegate_(std::move(delegate)) {}

QuicAlarm::~QuicAlarm() = default;

void QuicAlarm::Set(QuicTime deadline) {
  CHECK(!IsSet());
  CHECK(deadline.IsInitialized());
  deadline_ = deadline;
  SetImpl();
}

void QuicAlarm::Cancel() {
  deadline_ = QuicTime::Zero();
  CancelImpl();
}

void QuicAlarm::Update(QuicTime new_deadline, QuicTime::Delta granularity) {
  if (!new_deadline.IsInitialized()) return Cancel();
  if (QuicTime::Delta::Max(new_deadline - deadline_, deadline_ - new_deadline) < granularity)
    return;
  Cancel();
  Set(new_deadline);
}

void QuicAlarm::Fire() {
  if (!IsSet()) return;
  // Cleared before the delegate runs, because OnAlarm may call Set itself and Set demands an unset
  // alarm.
  deadline_ = QuicTime::Zero();
  const QuicTime next = delegate_->OnAlarm();
  if (!IsSet() && next.IsInitialized()) Set(next);
}

}  // namespace net
