/*
 * Takes credit for a closed stream's unread bytes from the connection directly, and returns it by
 * task. Withhold and ChargeHeld bind to the stream's session; GiveBack and ReleaseHeld post to the
 * loop noted then, where the weak pointer tells whether the session is still there. Before any
 * binding both tallies are 0, and giving back returns early.
 */
#include "common/appSocket/socket/withheld_credit.h"

#include <algorithm>

#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"

void WithheldCredit::BindTo(net::TeskQuicSession& session) {
  if (owed_) return;
  loop_ = base::MessageLoop::current();
  owed_ = std::make_shared<Owed>();
  owed_->session = session.GetWeakPtr();
}

void WithheldCredit::Withhold(net::TeskQuicDataStream& stream, uint64_t bytes) {
  net::TeskQuicSession* const session = stream.GetSession();
  BindTo(*session);
  left_ += session->flow_controller()->WithholdConsumed(bytes);
}

void WithheldCredit::ChargeHeld(net::TeskQuicDataStream& stream, uint64_t cost) {
  net::TeskQuicSession* const session = stream.GetSession();
  BindTo(*session);
  session->HoldFrames(cost);
  held_ += cost;
}

void WithheldCredit::ReleaseHeld() {
  const uint64_t held = held_.exchange(0);
  if (held == 0) return;
  loop_->PostTask(FROM_HERE, [owed = owed_, held] {
    if (net::TeskQuicSession* const session = owed->session.get()) {
      session->ReleaseHeldFrames(held);
    }
  });
}

void WithheldCredit::TakeHeldFrom(WithheldCredit& from) {
  const uint64_t held = from.held_.exchange(0);
  if (held == 0) return;
  if (!owed_) {
    loop_ = from.loop_;
    owed_ = from.owed_;
  }
  held_ += held;
}

void WithheldCredit::GiveBack(uint64_t bytes) {
  uint64_t left = left_;
  uint64_t taken = 0;
  // A failed exchange reloads left, so taken is worked out anew and left_ cannot wrap below 0.
  do {
    taken = std::min(left, bytes);
  } while (!left_.compare_exchange_weak(left, left - taken));
  // With 300 withheld, two calls of GiveBack(200) take 200 and 100. Only a call that finds nothing
  // owed posts, and its task collects all that has gathered by then.
  if (taken == 0 || owed_->bytes.fetch_add(taken) != 0) return;
  loop_->PostTask(FROM_HERE, [owed = owed_] {
    const uint64_t bytes = owed->bytes.exchange(0);
    if (net::TeskQuicSession* const session = owed->session.get()) {
      session->flow_controller()->GiveBackWithheld(bytes);
    }
  });
}
