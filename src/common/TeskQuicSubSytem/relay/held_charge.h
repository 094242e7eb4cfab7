#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// What the process holds on behalf of one party: a thread's messages that wait for the relay, or a
// host's data that waits for its streams. Charges are added and taken back on any thread; the
// owner may ask to hear of every return, to resume whoever waits for room. The account outlives
// every charge to it.
class HeldAccount {
 public:
  using OnReturn = void (*)(void* owner);

  HeldAccount() = default;
  HeldAccount(OnReturn on_return, void* owner) : on_return_(on_return), owner_(owner) {}
  HeldAccount(const HeldAccount&) = delete;
  HeldAccount& operator=(const HeldAccount&) = delete;

  size_t load() const { return held_.load(); }
  void Add(size_t amount) { held_.fetch_add(amount); }
  void Return(size_t amount) {
    held_.fetch_sub(amount);
    if (on_return_) on_return_(owner_);
  }

 private:
  std::atomic<size_t> held_{0};
  OnReturn const on_return_ = nullptr;
  void* const owner_ = nullptr;
};

// One share of an account, which goes back when the charge is released or destroyed, on any
// thread. It moves with what it pays for. Move-only.
class HeldCharge {
 public:
  HeldCharge() = default;
  HeldCharge(HeldAccount& account, size_t amount) : account_(&account), amount_(amount) {
    account.Add(amount);
  }
  HeldCharge(HeldCharge&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)), amount_(other.amount_) {}
  HeldCharge& operator=(HeldCharge&& other) noexcept {
    if (this != &other) {
      Release();
      account_ = std::exchange(other.account_, nullptr);
      amount_ = other.amount_;
    }
    return *this;
  }
  ~HeldCharge() { Release(); }

  explicit operator bool() const { return account_ != nullptr; }
  size_t amount() const { return account_ ? amount_ : 0; }

  // A charge of another amount to the same account, if any.
  HeldCharge Rebased(size_t amount) const {
    return account_ ? HeldCharge(*account_, amount) : HeldCharge();
  }

  void Release() {
    if (HeldAccount* const account = std::exchange(account_, nullptr)) account->Return(amount_);
  }

 private:
  HeldAccount* account_ = nullptr;
  size_t amount_ = 0;
};
