#include "common/appSocket/socket/connection_receive_bound.h"

#include <atomic>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"

namespace {

// What the streams of one connection are charged with. Shared by the connection and the holders of
// its charges, which may end on any thread.
struct StreamCharges {
  explicit StreamCharges(std::shared_ptr<ReceiveTotal> receive_total)
      : total(std::move(receive_total)) {}

  bool MayTake(uint64_t charge) const {
    return total->room() >= charge || charged + charge <= ConnectionReceiveBound::kRoundPastTotal;
  }

  bool MayTakeLastDrain(uint64_t bytes) const {
    return total->room() >= bytes ||
           drained + bytes <= ConnectionReceiveBound::kLastDrainsPastTotal;
  }

  const std::shared_ptr<ReceiveTotal> total;
  std::atomic<uint64_t> charged = 0;
  // What the closes of its streams left unread, which the pool holds against the total. Taken and
  // given back through the streams' open charges.
  mutable std::atomic<uint64_t> drained = 0;
};

// Every open charge is made by Install, and points to the charges of its connection.
const StreamCharges& ChargesOf(const std::shared_ptr<const void>& open_charge) {
  return *static_cast<const StreamCharges*>(open_charge.get());
}

// The window offers no more than the total can still hold of the smallest frames. Nothing that the
// peer sends comes to reopen a window held back, so the total says when it has more room than the
// window saw.
void CeilWindow(net::TeskQuicSession& session, const std::shared_ptr<ReceiveTotal>& total) {
  const auto seen = std::make_shared<uint64_t>(0);  // On the connection's loop.
  auto ceiling = [total, seen] {
    *seen = total->room();
    return UdpConnectionInfo::WindowHeldWithin(*seen);
  };
  // Ends with the window, so that the total does not post to the loop of a connection gone.
  const auto alive = std::make_shared<char>(0);
  auto held = [total, seen, alive, session = session.GetWeakPtr()] {
    base::MessageLoop* const loop = base::MessageLoop::current();
    total->WaitForRoom(*seen, [loop, session, alive = std::weak_ptr<char>(alive)] {
      if (alive.expired()) return;
      loop->PostTask(FROM_HERE, [session] {
        if (net::TeskQuicSession* const owner = session.get()) {
          owner->flow_controller()->Reconsider();
        }
      });
    });
  };
  session.flow_controller()->SetWindowCeiling(
      std::move(ceiling), std::move(held),
      UdpConnectionInfo::WindowHeldWithin(ConnectionReceiveBound::kRoundPastTotal));
}

}  // namespace

void ConnectionReceiveBound::Install(net::TeskQuicSession& session,
                                     std::shared_ptr<ReceiveTotal> total) {
  CeilWindow(session, total);
  auto charges = std::make_shared<StreamCharges>(std::move(total));
  auto may_take = [charges] { return charges->MayTake(kStreamCharge); };
  auto take = [charges]() -> std::shared_ptr<const void> {
    if (!charges->MayTake(kStreamCharge)) return nullptr;
    charges->total->held += kStreamCharge;
    charges->total->stream_charges += kStreamCharge;
    charges->charged += kStreamCharge;
    return {charges.get(), [charges](const void*) {
              charges->charged -= kStreamCharge;
              charges->total->stream_charges -= kStreamCharge;
              charges->total->Release(kStreamCharge);
            }};
  };
  session.set_peer_stream_charge({std::move(may_take), std::move(take)});
}

bool ConnectionReceiveBound::TakeLastDrain(const std::shared_ptr<const void>& open_charge,
                                           uint64_t bytes) {
  const StreamCharges& charges = ChargesOf(open_charge);
  if (!charges.MayTakeLastDrain(bytes)) return false;
  charges.drained += bytes;
  return true;
}

void ConnectionReceiveBound::GiveBackLastDrain(const std::shared_ptr<const void>& open_charge,
                                               uint64_t bytes) {
  ChargesOf(open_charge).drained -= bytes;
}
