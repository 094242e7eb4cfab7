#include "support/device/device_session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "net/quic/connection/quic_connection.h"

namespace test {
namespace {

// Neither end reads the other's windows, so this must be what the gateway assumes.
constexpr uint32_t kInitialWindow = 16 * 1024;
constexpr net::QuicPriority kUsualPriority = 4;

net::QuicConfig DeviceConfig() {
  net::QuicConfig config;
  config.SetInitialStreamFlowControlWindowToSend(kInitialWindow);
  config.SetInitialSessionFlowControlWindowToSend(kInitialWindow);
  return config;
}

}  // namespace

DeviceStream::DeviceStream(net::QuicStreamId id, DeviceSession* session)
    : ReliableQuicStream(id, session), owner_(*session), inbox_(session->inboxes[id]) {}

void DeviceStream::OnDataAvailable() {
  if (!owner_.reading()) return;
  std::array<iovec, 16> regions;
  while (sequencer()->HasBytesToRead()) {
    const size_t before = inbox_.size();
    const int count = sequencer()->GetReadableRegions(regions.data(), regions.size());
    for (int i = 0; i < count; ++i) {
      inbox_.append(static_cast<const char*>(regions[i].iov_base), regions[i].iov_len);
    }
    owner_.new_data = true;
    sequencer()->MarkConsumed(inbox_.size() - before);
  }
  if (sequencer()->IsClosed()) OnFinRead();
}

net::QuicPriority DeviceStream::EffectivePriority() const { return std::min(id(), kUsualPriority); }

void DeviceStream::Write(std::string_view bytes, bool fin) {
  offered_ += bytes.size();
  WriteOrBufferData(bytes, fin, nullptr);
}

DeviceSession::DeviceSession(std::unique_ptr<net::QuicConnection> connection)
    : QuicSession(std::move(connection), DeviceConfig()) {
  Initialize();
  OnConfigNegotiated();
}

DeviceStream* DeviceSession::stream(net::QuicStreamId id) {
  if (id <= net::kCryptoStreamId || !connection()->connected()) return nullptr;
  return static_cast<DeviceStream*>(GetStream(id));
}

void DeviceSession::SetReading(bool on) {
  reading_ = on;
  for (const auto& [id, inbox] : inboxes) {
    if (DeviceStream* open = stream(id)) open->OnDataAvailable();
  }
}

}  // namespace test
