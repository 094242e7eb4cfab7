#include "byPassL1/stun/stun_client_c.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "byPassL1/stun/adapters.h"
#include "byPassL1/stun/counters.h"
#include "byPassL1/stun/resolve_host_name.h"
#include "byPassL1/stun/string_helper.h"
#include "byPassL1/stun/stun_client_logic.h"
#include "byPassL1/stun/stun_logging.h"
#include "byPassL1/stun/stun_socket.h"

namespace stun {
namespace {

using Logging::LogMsg;

constexpr uint16_t kDefaultServerPort = 3478;
constexpr int kPollMilliseconds = 500;
constexpr SocketRole kClientRole = 0;
constexpr int kStatusBadArguments = -1;
constexpr int kStatusRunFailed = -2;

struct DetectionConfig {
  StunClientLogicConfig logic;
  CSocketAddress local;
};

Result ChooseServer(const StunClientArgs_C& args, int family, CSocketAddress& server) {
  if (StringHelper::IsNullOrEmpty(args.serverHost)) {
    LogMsg(kLogError, "No server address specified");
    return kResultInvalidArg;
  }
  const Result result = ResolveHostName(args.serverHost, family, false, &server);
  if (Failed(result)) {
    LogMsg(kLogError, "Unable to resolve hostname for %s", args.serverHost);
    return result;
  }
  LogMsg(kLogProgress, "Resolved %s to %s", args.serverHost, server.ToString().c_str());
  server.SetPort(args.serverPort != 0 ? args.serverPort : kDefaultServerPort);
  return kResultOk;
}

Result ChooseLocalAddress(const StunClientArgs_C& args, int family, CSocketAddress& local) {
  local = CSocketAddress::Any(family, args.localPort);
  if (!args.localAddress) return kResultOk;
  const Result result =
      GetSocketAddressForAdapter(family, args.localAddress, args.localPort, &local);
  if (Failed(result)) {
    LogMsg(kLogError, "Unable to find matching adapter or interface for local address option");
  }
  return result;
}

// An unknown mode still gets the binding test.
void ChooseTests(std::string_view mode, StunClientLogicConfig& config) {
  config.fRunBehaviorTests = mode == "full" || mode == "behavior";
  config.fRunFilteringTests = mode == "full" || mode == "filtering";
  if (mode != "basic" && !config.fRunBehaviorTests && !config.fRunFilteringTests) {
    LogMsg(kLogError, "Mode option must be 'full', 'basic', 'behavior', or 'filtering'");
  }
}

Result CreateConfigFromCommandLine(const StunClientArgs_C& args, DetectionConfig& config) {
  if (args.family != 0 && args.family != 4 && args.family != 6) {
    LogMsg(kLogError, "Family option must be either 4 or 6");
    return kResultInvalidArg;
  }
  const int family = args.family == 6 ? AF_INET6 : AF_INET;
  STUN_RETURN_IF_FAILED(ChooseServer(args, family, config.logic.serverAddress));
  STUN_RETURN_IF_FAILED(ChooseLocalAddress(args, family, config.local));
  if (args.mode) ChooseTests(args.mode, config.logic);
  return kResultOk;
}

// Gives the client logic a socket and a clock. It lives on the caller's stack for one detection.
class UdpClientLoop {
 public:
  Result Run(const DetectionConfig& config, StunClientResults& results) {
    STUN_RETURN_IF_FAILED(SetUp(config));
    for (;;) {
      CSocketAddress destination;
      const auto now = static_cast<uint32_t>(GetMillisecondCounter());
      const Result step = logic_.GetNextMessage(buffer_, &destination, now);
      if (step == kResultTestsDone) return logic_.GetResults(&results);
      if (step == kResultStillWaiting) {
        LogMsg(kLogProgress, "Continuing to wait for response...");
      } else if (Failed(step)) {
        LogMsg(kLogProgress, "Fatal error (hr == %x)", step);
        return step;
      } else {
        SendRequest(destination);
      }
      AwaitResponse();
    }
  }

 private:
  Result SetUp(const DetectionConfig& config) {
    if (!buffer_) return kResultOutOfMemory;
    if (const Result result = logic_.Initialize(config.logic); Failed(result)) {
      LogMsg(kLogError, "Unable to initialize client: (error = x%x)", result);
      return result;
    }
    if (const Result result = socket_.UDPInit(config.local, kClientRole, false); Failed(result)) {
      LogMsg(kLogError, "Unable to create local socket: (error = x%x)", result);
      return result;
    }
    socket_.EnablePktInfoOption(true);
    return kResultOk;
  }

  // A failed send counts as a lost request, which the test repeats.
  void SendRequest(const CSocketAddress& destination) {
    LogMsg(kLogProgress, "Sending message to %s", destination.ToString().c_str());
    if (sendto(socket_.GetSocketHandle(), buffer_->data(), buffer_->size(), 0,
               destination.GetSockAddr(), destination.GetSockAddrLength()) <= 0) {
      LogMsg(kLogProgress, "ERROR.  sendto failed (errno = %d)", errno);
    }
  }

  void AwaitResponse() {
    pollfd readable{.fd = socket_.GetSocketHandle(), .events = POLLRDNORM, .revents = 0};
    if (poll(&readable, 1, kPollMilliseconds) <= 0) return;

    CSocketAddress source;
    CSocketAddress local;
    const ssize_t size = recvfromex(socket_.GetSocketHandle(), buffer_->data(), buffer_->capacity(),
                                    MSG_DONTWAIT, &source, &local);
    if (size <= 0) return;
    local.SetPort(socket_.GetLocalAddress().GetPort());
    LogMsg(kLogProgress, "Got response (%d bytes) from %s on interface %s", static_cast<int>(size),
           source.ToString().c_str(), local.ToString().c_str());
    buffer_->SetSize(size);
    logic_.ProcessResponse(buffer_, source, local);
  }

  const SharedBuffer buffer_ = AllocateBuffer(CStunClientLogic::kBufferSize);
  CStunClientLogic logic_;
  CStunSocket socket_;
};

void ExportAddress(const CSocketAddress& address, sockaddr_storage& storage, uint32_t& length) {
  length = address.GetSockAddrLength();
  std::memcpy(&storage, address.GetSockAddr(), length);
}

void ExportResults(const StunClientResults& found, StunClientResults_C& out) {
  out.fBindingTestSuccess = found.fBindingTestSuccess;
  ExportAddress(found.addrLocal, out.addrLocal, out.addrLocalLength);
  ExportAddress(found.addrMapped, out.addrMapped, out.addrMappedLength);
  out.fBehaviorTestSuccess = found.fBehaviorTestSuccess;
  const bool known = found.natType >= NatType_DirectMapping &&
                     found.natType <= NatType_AddressAndPortDependentMapping;
  out.natType = known ? found.natType : NatType_Unknown;
}

int Fail(const char* message, Result result, int status) {
  LogMsg(kLogError, "%s", message);
  errno = result;
  return status;
}

int Detect(const StunClientArgs_C* args, StunClientResults_C* results) {
  DetectionConfig config;
  Result result = args && results ? CreateConfigFromCommandLine(*args, config) : kResultInvalidArg;
  if (Failed(result)) return Fail("CreateConfigFromCommandLine error", result, kStatusBadArguments);

  StunClientResults found;
  result = UdpClientLoop().Run(config, found);
  if (Failed(result)) return Fail("UdpClientLoop error", result, kStatusRunFailed);
  ExportResults(found, *results);
  return 0;
}

}  // namespace
}  // namespace stun

void stun_client_args_c_init(StunClientArgs_C* args) {
  if (args) *args = {};
}

int stun_client_udp_loop(const StunClientArgs_C* args, StunClientResults_C* results) {
  return stun::Detect(args, results);
}
