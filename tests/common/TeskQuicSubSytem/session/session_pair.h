#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "support/quic/simulated_link.h"

namespace test {

// One end of a simulated link. It records its session's events and, like a stream node, listens to
// every stream and deletes it when it closes.
class SessionEnd : public net::TeskSessionObserver, public TeskQuicDataNotify {
 public:
  static constexpr uint32_t kWindow = 16'384;

  SessionEnd(SimulatedLink& link, net::Perspective perspective)
      : session(link.CreateConnection(perspective), Config()) {
    session.Initialize();
    session.AddObserver(this);
  }

  void OnHandshakeResult(bool ok, uint32_t cause) override {
    Record(ok ? "accepted" : "rejected", cause);
  }
  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream) override {
    stream->registerTeskQuicDataNotify(this);
    stream->setProtocolType(protocol);
    open_streams[stream->id()] = stream;
    Record("stream", stream->id());
  }
  void OnSessionClosed(int error, bool) override { Record("closed", error); }
  void OnRstStream(int id) override { Record("reset", id); }
  void OnCloseStream(int id) override {
    if (const auto open = open_streams.find(id); open != open_streams.end()) {
      end_codes.push_back(open->second->stream_error());
      open_streams.erase(open);
    }
    Record("stream closed", id);
    session.DeleteClosedStream(id);
  }
  void OnTryCloseStream(int id) override { Record("closing", id); }
  void OnEvtCHLOMessageIn() override { events.push_back("hello"); }
  void OnAlternativeDecrypterSuccess() override { events.push_back("new key"); }
  void OnKeyExchangeTrigger(int reason) override { Record("key exchange", reason); }
  void OnConnectionTimeoutEvt(net::QuicErrorCode) override {}
  bool OnConnectionPublicReset(const net::QuicPublicResetPacket&) override { return false; }
  void OnPacketHopReceived(uint64_t, uint64_t) override {}
  void OnUnableProcessPacket(net::QuicErrorCode, const net::QuicEncryptedPacket&) override {}
  void OnCongestionWindowChange(uint64_t) override {}

  void dataArrivedCb(int id, int available) override {
    arrivals.push_back(available);
    if (on_arrival) on_arrival(*session.FindDataStream(id));
  }

  net::TeskQuicSession session;
  uint32_t protocol = net::kByteStreamProtocol;
  std::vector<std::string> events;
  std::vector<int> arrivals;
  // What each stream heard at its end, in the order of the ends.
  std::vector<net::QuicRstStreamErrorCode> end_codes;
  std::map<int, net::TeskQuicDataStream*> open_streams;
  std::function<void(net::TeskQuicDataStream&)> on_arrival;

 private:
  static net::QuicConfig Config() {
    net::QuicConfig config;
    config.SetInitialSessionFlowControlWindowToSend(kWindow);
    config.SetInitialStreamFlowControlWindowToSend(kWindow);
    return config;
  }

  void Record(const std::string& event, uint32_t number) {
    events.push_back(event + " " + std::to_string(number));
  }
};

// Stands in for the wall clock by which a closing stream waits for its data, while it lives.
class CloseWaitClock {
 public:
  CloseWaitClock() {
    // Far from zero, which a wait that has not started holds.
    now_ms_ = 1'000'000;
    net::TeskQuicDataStream::SetCloseWaitClockForTesting(Now);
  }
  ~CloseWaitClock() { net::TeskQuicDataStream::SetCloseWaitClockForTesting(nullptr); }
  CloseWaitClock(const CloseWaitClock&) = delete;
  CloseWaitClock& operator=(const CloseWaitClock&) = delete;

  void Advance(int64_t milliseconds) { now_ms_ += milliseconds; }

 private:
  static int64_t Now() { return now_ms_; }
  static inline std::atomic<int64_t> now_ms_ = 0;
};

// A client and a server session, without keys.
struct SessionPair {
  // Lets a second of simulated time pass, and then runs the posted tasks.
  void Settle() {
    link.RunFor(net::QuicTime::Delta::FromSeconds(1));
    base::MessageLoop::current()->RunUntilIdle();
  }

  void Send(net::QuicStreamId id, const std::string& bytes) {
    net::TeskQuicDataStream* stream = client.session.FindDataStream(id);
    if (!stream) stream = client.session.createNewStream(id);
    stream->TrySendOrBufferData(bytes.data(), static_cast<int>(bytes.size()));
    Settle();
  }

  net::TeskQuicDataStream& Received(net::QuicStreamId id) {
    return *server.session.FindDataStream(id);
  }

  SimulatedLink link;
  SessionEnd client{link, net::IS_CLIENT};
  SessionEnd server{link, net::IS_SERVER};
};

class SessionPairTest : public testing::Test {
 private:
  base::MessageLoop loop_;
};

inline std::string Read(net::TeskQuicDataStream& stream, size_t size = 40'000) {
  std::string bytes(size, '\0');
  const iovec buffer{bytes.data(), bytes.size()};
  return bytes.substr(0, stream.readData(&buffer, 1));
}

}  // namespace test
