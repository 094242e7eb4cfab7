#include "byPassL1/stun/nat_tests.h"

#include "byPassL1/stun/stun_logging.h"
#include "byPassL1/stun/stun_message_builder.h"
#include "byPassL1/stun/stun_message_reader.h"

namespace stun {
namespace {

using Logging::LogMsg;

Result ReadMappedAddress(const CStunMessageReader& reader, CSocketAddress* mapped) {
  const Result result = reader.GetXorMappedAddress(mapped);
  return Failed(result) ? reader.GetMappedAddress(mapped) : result;
}

}  // namespace

Result CStunClientTestBase::Init(const StunClientLogicConfig* config, StunClientResults* results) {
  if (!config || !results) return kResultInvalidArg;
  config_ = config;
  results_ = results;
  completed_ = false;
  transaction_id_ = {};
  return kResultOk;
}

bool CStunClientTestBase::FoundNoNat() const {
  return results().fBindingTestSuccess && results().fLocalIsMapped;
}

bool CStunClientTestBase::CanReachAlternateServer() const {
  return results().fBindingTestSuccess && results().fOtherAddressKnown;
}

Result CStunClientTestBase::StartBindingRequest(CStunMessageBuilder& builder) {
  STUN_RETURN_IF_FAILED(builder.AddBindingRequestHeader());
  return IsTransactionIdValid(transaction_id_) ? builder.AddTransactionId(transaction_id_)
                                               : builder.AddRandomTransactionId(&transaction_id_);
}

Result CStunClientTestBase::WriteRequest(const SharedBuffer& buffer,
                                         const StunChangeRequestAttribute& change) {
  CStunMessageBuilder builder;
  builder.GetStream().Attach(buffer, true);
  STUN_RETURN_IF_FAILED(StartBindingRequest(builder));
  STUN_RETURN_IF_FAILED(builder.AddChangeRequest(change));
  return builder.FixLengthField();
}

Result CStunClientTestBase::BasicReaderValidation(const SharedBuffer& buffer,
                                                  CStunMessageReader& reader) const {
  if (reader.AddBytes(buffer->data(), buffer->size()) != CStunMessageReader::State::kComplete) {
    LogMsg(kLogProgress, "BasicReaderValidation - body parsing failed");
    return kResultFail;
  }
  StunTransactionId id;
  reader.GetTransactionId(&id);
  // Before its first request a test has no id, and nothing can be an answer to it.
  if (id != transaction_id_ || !IsTransactionIdValid(id)) {
    LogMsg(kLogProgress, "BasicReaderValidation - transaction id comparison failed");
    return kResultFail;
  }
  return kResultOk;
}

Result CBasicBindingTest::GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) {
  *destination = config().serverAddress;
  return WriteRequest(buffer, {});
}

Result CBasicBindingTest::ProcessResponse(const SharedBuffer& buffer,
                                          const CSocketAddress& /*source*/,
                                          const CSocketAddress& local) {
  CStunMessageReader reader;
  CSocketAddress mapped;
  STUN_RETURN_IF_FAILED(BasicReaderValidation(buffer, reader));
  STUN_RETURN_IF_FAILED(ReadMappedAddress(reader, &mapped));

  Complete();
  results().fBindingTestSuccess = true;
  results().fLocalIsMapped = local.IsSameIP_and_Port(mapped);
  results().addrLocal = local;
  results().addrMapped = mapped;
  if (CSocketAddress other; !Failed(reader.GetOtherAddress(&other))) RecordOtherAddress(other);
  return kResultOk;
}

void CBasicBindingTest::RecordOtherAddress(const CSocketAddress& other) {
  const CSocketAddress& primary = config().serverAddress;
  results().fOtherAddressKnown = true;
  results().addrTargetAA = other;
  results().addrTargetPA = primary.WithPort(other.GetPort());
  results().addrTargetAP = other.WithPort(primary.GetPort());
  LogMsg(kLogProgress, "Other address is %s\n", other.ToString().c_str());
}

void CBasicBindingTest::NotifyTimeout() {
  Complete();
  results().fBindingTestSuccess = false;
}

void CBehaviorTest::PreRunCheck() {
  if (!test3_ && FoundNoNat()) Conclude(NatType_DirectMapping);
}

bool CBehaviorTest::IsReadyToRun() const {
  if (test3_ && results().addrMappedViaAP.IsIPAddressZero()) return false;
  return !IsCompleted() && CanReachAlternateServer() && !results().fBehaviorTestSuccess;
}

Result CBehaviorTest::GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) {
  LogMsg(kLogProgress, test3_ ? "Preparing message for behavior test #2 (destination=AA)"
                              : "Preparing message for behavior test #2 (destination=AP)");
  *destination = test3_ ? results().addrTargetAA : results().addrTargetAP;
  return WriteRequest(buffer, {});
}

Result CBehaviorTest::ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& /*source*/,
                                      const CSocketAddress& /*local*/) {
  CStunMessageReader reader;
  CSocketAddress mapped;
  STUN_RETURN_IF_FAILED(BasicReaderValidation(buffer, reader));
  STUN_RETURN_IF_FAILED(ReadMappedAddress(reader, &mapped));

  Complete();
  if (test3_) {
    results().addrMappedViaAA = mapped;
    Conclude(mapped.IsSameIP_and_Port(results().addrMappedViaAP)
                 ? NatType_AddressDependentMapping
                 : NatType_AddressAndPortDependentMapping);
  } else {
    results().addrMappedViaAP = mapped;
    if (mapped.IsSameIP_and_Port(results().addrMapped))
      Conclude(NatType_EndpointIndependentMapping);
  }
  return kResultOk;
}

void CBehaviorTest::NotifyTimeout() {
  Complete();
  results().fBehaviorTestSuccess = false;
}

void CBehaviorTest::Conclude(NatType type) {
  Complete();
  results().natType = type;
  results().fBehaviorTestSuccess = true;
}

void CFilteringTest::PreRunCheck() {
  if (!test3_ && FoundNoNat()) Conclude(kFilteringEndpointIndependent);
}

bool CFilteringTest::IsReadyToRun() const {
  return !IsCompleted() && CanReachAlternateServer() && !results().fFilteringDone &&
         !results().fTest2Answered;
}

Result CFilteringTest::GetMessage(const SharedBuffer& buffer, CSocketAddress* destination) {
  LogMsg(kLogProgress, test3_ ? "Preparing message for filtering test #3 (ChangeRequest=PA)"
                              : "Preparing message for filtering test #2 (ChangeRequest=AA)");
  *destination = config().serverAddress;
  return WriteRequest(buffer, {.change_ip = !test3_, .change_port = true});
}

Result CFilteringTest::ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& /*source*/,
                                       const CSocketAddress& /*local*/) {
  CStunMessageReader reader;
  STUN_RETURN_IF_FAILED(BasicReaderValidation(buffer, reader));
  if (test3_) {
    results().fTest3Answered = true;
    Conclude(kFilteringAddressDependent);
  } else {
    results().fTest2Answered = true;
    Conclude(kFilteringEndpointIndependent);
  }
  return kResultOk;
}

void CFilteringTest::NotifyTimeout() {
  Complete();
  if (test3_) Conclude(kFilteringAddressAndPortDependent);
}

void CFilteringTest::Conclude(FilteringType type) {
  Complete();
  results().filteringType = type;
  results().fFilteringDone = true;
}

}  // namespace stun
