#pragma once

#include "byPassL1/stun/buffer.h"
#include "byPassL1/stun/stun_client_records.h"
#include "byPassL1/stun/stun_types.h"

// The probes of RFC 5780, section 4. They are members of CStunClientLogic and share its results, so
// a later one reads what the earlier ones found.

namespace stun {

class CStunMessageBuilder;
class CStunMessageReader;

class IStunClientTest {
 public:
  virtual Result Init(const StunClientLogicConfig* config, StunClientResults* results) = 0;
  // Called once, when the test's turn comes. It may complete the test without a request.
  virtual void PreRunCheck() = 0;
  virtual bool IsReadyToRun() const = 0;
  virtual Result GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) = 0;
  // A failure leaves the test open.
  virtual Result ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                                 const CSocketAddress& local) = 0;
  virtual void NotifyTimeout() = 0;
  virtual bool IsCompleted() const = 0;

 protected:
  ~IStunClientTest() = default;
};

class CStunClientTestBase : public IStunClientTest {
 public:
  Result Init(const StunClientLogicConfig* config, StunClientResults* results) override;
  void PreRunCheck() override {}
  bool IsCompleted() const override { return completed_; }

 protected:
  ~CStunClientTestBase() = default;

  const StunClientLogicConfig& config() const { return *config_; }
  StunClientResults& results() const { return *results_; }
  void Complete() { completed_ = true; }

  bool FoundNoNat() const;
  bool CanReachAlternateServer() const;

  // Every request of one test carries the same id.
  Result StartBindingRequest(CStunMessageBuilder& builder);
  Result WriteRequest(const SharedBuffer& buffer, const StunChangeRequestAttribute& change);

  // The id is the only check: answers to filtering tests come from other addresses.
  Result BasicReaderValidation(const SharedBuffer& buffer, CStunMessageReader& reader) const;

 private:
  const StunClientLogicConfig* config_ = nullptr;
  StunClientResults* results_ = nullptr;
  bool completed_ = false;
  StunTransactionId transaction_id_{};
};

// Learns the mapped address and the server's alternate address.
class CBasicBindingTest final : public CStunClientTestBase {
 public:
  bool IsReadyToRun() const override { return !IsCompleted(); }
  Result GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) override;
  Result ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                         const CSocketAddress& local) override;
  void NotifyTimeout() override;

 private:
  void RecordOtherAddress(const CSocketAddress& other);
};

// Sees whether the mapping changes with the destination's address (test II) or port (test III).
class CBehaviorTest final : public CStunClientTestBase {
 public:
  void RunAsTest3(bool test3) { test3_ = test3; }

  void PreRunCheck() override;
  bool IsReadyToRun() const override;
  Result GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) override;
  Result ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                         const CSocketAddress& local) override;
  void NotifyTimeout() override;

 private:
  void Conclude(NatType type);

  bool test3_ = false;
};

// Sees whether an answer gets in from another address (test II) or another port (test III).
class CFilteringTest final : public CStunClientTestBase {
 public:
  void RunAsTest3(bool test3) { test3_ = test3; }

  void PreRunCheck() override;
  bool IsReadyToRun() const override;
  Result GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) override;
  Result ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                         const CSocketAddress& local) override;
  void NotifyTimeout() override;

 private:
  void Conclude(FilteringType type);

  bool test3_ = false;
};

}  // namespace stun
