#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory/held_cost.h"
#include "base/memory/weak_ptr.h"

namespace base {
class MessageLoop;
}
namespace net {
class TeskQuicDataStream;
class TeskQuicSession;
}  // namespace net

// The credit of a connection's window that the bytes of a closed stream keep back while the
// application has not read them. The close credited the connection with all that the stream held;
// what the socket takes of it past its caps goes out of the window again, as if the stream still
// held it, and comes back as it is read or dropped. Owned by the socket or remote that holds the
// bytes; Withhold runs on the stream's loop, GiveBack on any thread.
class WithheldCredit {
 public:
  // While the stream is there; the bytes that the window really left out count.
  void Withhold(net::TeskQuicDataStream& stream, uint64_t bytes);
  // At most what is still withheld, given back on the connection's loop.
  void GiveBack(uint64_t bytes);
  uint64_t withheld() const { return left_; }
  // For bytes that wait for an accept that may never come: the window stays open to the other
  // streams, and the bytes count against the connection's bound on what its streams hold, as they
  // did while the stream held them. The peer counts them as delivered, so nothing refuses them.
  void ChargeHeld(net::TeskQuicDataStream& stream, uint64_t cost);
  // All that ChargeHeld charged, given back on the connection's loop.
  void ReleaseHeld();
  // Takes over what `from` charged, on the same connection, for a new holder of the same bytes.
  // Either is fresh or bound to that connection already.
  void TakeHeldFrom(WithheldCredit& from);
  uint64_t held() const { return held_; }
  // What withholding keeps of the heap: the shared block of what is owed.
  static constexpr size_t HeldCost() {
    return held_cost::OfAllocation(2 * sizeof(void*) + sizeof(Owed));
  }

 private:
  void BindTo(net::TeskQuicSession& session);

  // Gathers what readers give back until the connection's loop takes it, in one task at a time.
  struct Owed {
    base::WeakPtr<net::TeskQuicSession> session;
    std::atomic<uint64_t> bytes = 0;
  };

  base::MessageLoop* loop_ = nullptr;
  std::shared_ptr<Owed> owed_;
  std::atomic<uint64_t> left_ = 0;
  std::atomic<uint64_t> held_ = 0;
};
