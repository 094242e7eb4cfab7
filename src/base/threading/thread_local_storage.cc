#include "base/threading/thread_local_storage.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/logging.h"

namespace base {
namespace {

using internal::PlatformThreadLocalStorage;
using TLSKey = PlatformThreadLocalStorage::TLSKey;

constexpr int kThreadLocalStorageSize = 256;
constexpr int kMaxDestructorPasses = 256;
constexpr TLSKey kNoKey = PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES;

// Entry 0 is never issued: it is where a slot points that is not initialised.
using TlsVector = std::array<void*, kThreadLocalStorageSize>;

constinit std::atomic<TLSKey> g_native_tls_key{kNoKey};
constinit std::atomic<int32_t> g_last_used_tls_key{0};
constinit std::atomic<ThreadLocalStorage::Destructor> g_tls_destructors[kThreadLocalStorageSize]{};

TLSKey CreateNativeKey() {
  TLSKey key = kNoKey;
  CHECK(PlatformThreadLocalStorage::AllocTLS(&key));
  if (key == kNoKey) {
    CHECK(PlatformThreadLocalStorage::AllocTLS(&key) &&
          key != PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES);
    PlatformThreadLocalStorage::FreeTLS(kNoKey);
  }
  TLSKey published = kNoKey;
  if (g_native_tls_key.compare_exchange_strong(published, key)) return key;
  PlatformThreadLocalStorage::FreeTLS(key);
  return published;
}

[[gnu::noinline]] TlsVector* ConstructTlsVector(TLSKey key) {
  CHECK(!PlatformThreadLocalStorage::GetTLSValue(key));
  // An allocator that itself uses a slot finds this one while the real vector is being made.
  TlsVector on_stack{};
  PlatformThreadLocalStorage::SetTLSValue(key, &on_stack);
  auto on_heap = std::make_unique<TlsVector>();
  *on_heap = on_stack;
  PlatformThreadLocalStorage::SetTLSValue(key, on_heap.get());
  return on_heap.release();
}

TlsVector& ThisThreadsVector() {
  TLSKey key = g_native_tls_key.load(std::memory_order_acquire);
  if (key == kNoKey) key = CreateNativeKey();
  void* vector = PlatformThreadLocalStorage::GetTLSValue(key);
  return vector ? *static_cast<TlsVector*>(vector) : *ConstructTlsVector(key);
}

// True when any destructor ran, since that one may have set another slot.
bool RunDestructors(TlsVector& values) {
  bool ran = false;
  const int last = std::min(g_last_used_tls_key.load(), kThreadLocalStorageSize - 1);
  for (int slot = last; slot > 0; --slot) {
    const auto destructor = g_tls_destructors[slot].load(std::memory_order_acquire);
    if (!values[slot] || !destructor) continue;
    destructor(std::exchange(values[slot], nullptr));
    ran = true;
  }
  return ran;
}

}  // namespace

bool PlatformThreadLocalStorage::AllocTLS(TLSKey* key) {
  return pthread_key_create(key, &OnThreadExit) == 0;
}

void PlatformThreadLocalStorage::OnThreadExit(void* value) {
  // The heap vector goes first, since a destructor may shut this thread's allocator down.
  std::unique_ptr<TlsVector> on_heap(static_cast<TlsVector*>(value));
  TlsVector on_stack = *on_heap;
  const TLSKey key = g_native_tls_key.load(std::memory_order_acquire);
  SetTLSValue(key, &on_stack);
  on_heap.reset();

  for (int pass = 0; pass < kMaxDestructorPasses; ++pass) {
    if (!RunDestructors(on_stack)) break;
  }
  SetTLSValue(key, nullptr);
}

void ThreadLocalStorage::StaticSlot::Initialize(Destructor destructor) {
  ThisThreadsVector();
  slot_ = ++g_last_used_tls_key;
  CHECK_LT(slot_, kThreadLocalStorageSize);
  // A log handler may have kept the check from aborting.
  if (slot_ >= kThreadLocalStorageSize) {
    slot_ = 0;
    return;
  }
  g_tls_destructors[slot_].store(destructor, std::memory_order_release);
  initialized_.store(1, std::memory_order_release);
}

void ThreadLocalStorage::StaticSlot::Free() {
  g_tls_destructors[slot_].store(nullptr, std::memory_order_release);
  slot_ = 0;
  initialized_.store(0, std::memory_order_release);
}

void* ThreadLocalStorage::StaticSlot::Get() const { return ThisThreadsVector()[slot_]; }

void ThreadLocalStorage::StaticSlot::Set(void* value) { ThisThreadsVector()[slot_] = value; }

}  // namespace base
