#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// What the process holds on behalf of one party: a host's data that waits for its streams, say.
// Charges are added and taken back on any thread. The account outlives every charge to it.
class HeldAccount {
 public:
  HeldAccount() = default;
  HeldAccount(const HeldAccount&) = delete;
  HeldAccount& operator=(const HeldAccount&) = delete;

  size_t load() const { return held_.load(); }
  void Add(size_t amount) { held_.fetch_add(amount); }
  void Return(size_t amount) { held_.fetch_sub(amount); }

 private:
  std::atomic<size_t> held_{0};
};

// An account whose owner hears of every return, to resume whoever waits for room: a thread's
// messages that wait for the relay. Only such an account pays for the owner and its call.
class WatchedHeldAccount : public HeldAccount {
 public:
  using OnReturn = void (*)(void* owner);

  WatchedHeldAccount(OnReturn on_return, void* owner) : on_return_(on_return), owner_(owner) {}

  void Return(size_t amount) {
    HeldAccount::Return(amount);
    on_return_(owner_);
  }

 private:
  OnReturn const on_return_;
  void* const owner_;
};

// One share of an account, which goes back when the charge is released or destroyed, on any
// thread. It moves with what it pays for. Move-only.
template <typename Account>
class BasicHeldCharge {
 public:
  BasicHeldCharge() = default;
  BasicHeldCharge(Account& account, size_t amount) : account_(&account), amount_(amount) {
    account.Add(amount);
  }
  BasicHeldCharge(BasicHeldCharge&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)), amount_(other.amount_) {}
  BasicHeldCharge& operator=(BasicHeldCharge&& other) noexcept {
    if (this != &other) {
      Release();
      account_ = std::exchange(other.account_, nullptr);
      amount_ = other.amount_;
    }
    return *this;
  }
  ~BasicHeldCharge() { Release(); }

  explicit operator bool() const { return account_ != nullptr; }
  size_t amount() const { return account_ ? amount_ : 0; }

  // A charge of another amount to the same account, if any.
  BasicHeldCharge Rebased(size_t amount) const {
    return account_ ? BasicHeldCharge(*account_, amount) : BasicHeldCharge();
  }

  void Release() {
    if (Account* const account = std::exchange(account_, nullptr)) account->Return(amount_);
  }

 private:
  Account* account_ = nullptr;
  size_t amount_ = 0;
};

using HeldCharge = BasicHeldCharge<HeldAccount>;
using BacklogCharge = BasicHeldCharge<WatchedHeldAccount>;
