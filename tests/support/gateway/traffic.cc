#include "support/gateway/traffic.h"

#include <algorithm>

#include "support/device/test_device.h"

namespace test {
namespace {

constexpr size_t kNumberSize = 4;
constexpr size_t kLargestPayload = 2904 - kPacketHeaderSize;
constexpr size_t kLargestControlData = 300;
constexpr size_t kSourceOffset = kFrameHeaderSize + 5;
constexpr uint32_t kLinkIndexBits = 0x7000'0000;
// One of the types that pass from host to host unchanged.
constexpr uint8_t kDeviceInfoRequest = 0x44;

}  // namespace

std::string Traffic::Flow::Name() const {
  return "host " + std::to_string(from->host()) + " to host " + std::to_string(to->host()) +
         " on stream " + std::to_string(stream);
}

void Traffic::AddFlow(TestDevice& from, TestDevice& to, uint32_t stream) {
  flows_.push_back({&from, &to, stream});
}

void Traffic::AddFlowsBetween(TestDevice& a, TestDevice& b) {
  for (uint32_t stream : {stream_id::kControl, stream_id::kStreamUp, stream_id::kDatagramUp}) {
    AddFlow(a, b, stream);
    AddFlow(b, a, stream);
  }
}

void Traffic::Send(size_t records) {
  for (Flow& flow : flows_) flow.wanted += records;
}

void Traffic::ForgiveLosses() {
  for (Flow& flow : flows_) flow.forgiven = flow.under_way.size();
}

void Traffic::Step() {
  for (Flow& flow : flows_) {
    for (const TestDevice* device : {flow.from, flow.to}) {
      if (const auto error = device->close_error()) {
        return Fail("the connection of host " + std::to_string(device->host()) +
                    " closed with error " + std::to_string(*error));
      }
    }
    while (flow.written < flow.wanted && flow.from->Unsent(flow.stream) == 0) WriteRecord(flow);
    ReadRecords(*flow.to, flow.stream);
  }
}

void Traffic::WriteRecord(Flow& flow) {
  const bool control = flow.stream == stream_id::kControl;
  const size_t largest = control ? kLargestControlData : kLargestPayload;
  std::string payload = LittleEndian(++flow.written, kNumberSize);
  payload.resize(flow.written == 1 ? largest : kNumberSize + random_() % (largest - kNumberSize));
  std::generate(payload.begin() + kNumberSize, payload.end(), std::ref(random_));

  const uint32_t target = flow.to->host();
  const uint32_t source = flow.from->host();
  if (control) {
    flow.under_way.push_back(
        ControlIndication{target, source, kDeviceInfoRequest, payload}.Encode());
    flow.from->Write(flow.stream, flow.under_way.back());
  } else {
    flow.under_way.emplace_back(
        flow.from->SendFrame(flow.stream, LayerTwoPacket(target, source, payload)));
  }
}

void Traffic::ReadRecords(TestDevice& receiver, uint32_t stream) {
  if (stream == stream_id::kControl) {
    for (const ControlIndication& control : receiver.TakeControls()) {
      Check(receiver, stream, control.source, control.Encode());
    }
    return;
  }
  receiver.TakeFrames(stream + 1, [&](std::string_view frame) {
    const bool names_source = frame.size() >= kFrameHeaderSize + kPacketHeaderSize;
    Check(receiver, stream, names_source ? LittleEndianAt(frame, kSourceOffset) : 0, frame);
  });
}

void Traffic::Check(TestDevice& receiver, uint32_t stream, uint32_t source,
                    std::string_view record) {
  if ((source & ~kLinkIndexBits) == tolerated_) return;
  const auto flow = std::ranges::find_if(flows_, [&](const Flow& candidate) {
    return candidate.to == &receiver && candidate.stream == stream &&
           candidate.from->host() == source;
  });
  const auto start = [&] { return LowerHex(record.substr(0, 32)); };
  if (flow == flows_.end()) {
    return Fail("host " + std::to_string(receiver.host()) + " got a stray record: " + start());
  }
  for (; flow->forgiven > 0 && flow->under_way.front() != record; --flow->forgiven) {
    flow->under_way.pop_front();
  }
  if (flow->under_way.empty() || flow->under_way.front() != record) {
    return Fail(flow->Name() + ": in place of record " +
                std::to_string(flow->written - flow->under_way.size() + 1) + " came " + start());
  }
  flow->under_way.pop_front();
  if (flow->forgiven > 0) --flow->forgiven;
  ++arrived_;
  bytes_arrived_ += record.size();
}

void Traffic::Fail(const std::string& fault) {
  if (fault_.empty()) fault_ = fault;
}

bool Traffic::AllAtGateway() const {
  return std::ranges::all_of(flows_, [](const Flow& flow) {
    return flow.written == flow.wanted && flow.from->Delivered(flow.stream);
  });
}

bool Traffic::AllArrived() const {
  return std::ranges::all_of(flows_, [](const Flow& flow) {
    return flow.written == flow.wanted && flow.under_way.size() == flow.forgiven;
  });
}

std::string Traffic::Describe() const {
  std::string text;
  for (const Flow& flow : flows_) {
    text += flow.Name() + ": " + std::to_string(flow.written) + " of " +
            std::to_string(flow.wanted) + " written, " + std::to_string(flow.under_way.size()) +
            " under way, " + std::to_string(flow.from->Unsent(flow.stream)) + " bytes unsent\n";
  }
  return text;
}

}  // namespace test
