/*
 * Reserves bytes with a compare-and-swap loop, so concurrent callers cannot together pass the
 * limit.
 */
#include "net/quic/session/fetch_ahead_budget.h"

namespace net {
namespace {

// Trivially destructible, so that it outlives every session.
constinit FetchAheadBudget g_shared_budget;

}  // namespace

FetchAheadBudget& FetchAheadBudget::Shared() { return g_shared_budget; }

bool FetchAheadBudget::Take(QuicByteCount bytes) {
  const QuicByteCount limit = limit_.load(std::memory_order_relaxed);
  QuicByteCount held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow, and the first test covers a lowered limit. With 80 of 100 held,
    // 20 fits, 21 does not.
    if (held > limit || bytes > limit - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace net
