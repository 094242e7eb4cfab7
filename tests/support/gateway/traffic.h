#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test {

class TestDevice;

// Numbered records of all sizes between test devices, checked byte for byte and for their order.
// It takes everything that its receivers read on the streams in use.
class Traffic {
 public:
  // `stream` is 3 or 7 for frames, which arrive on 4 and 8, or 2 for control indications.
  void AddFlow(TestDevice& from, TestDevice& to, uint32_t stream);
  // All three kinds, in both directions.
  void AddFlowsBetween(TestDevice& a, TestDevice& b);

  // Records that name this host or one of its links as their sender are passed over.
  void Tolerate(uint32_t host) { tolerated_ = host; }

  // Asks every flow for this many more records. They are written as the sender's windows open.
  void Send(size_t records);
  // What has been written so far need not arrive; what does must still be whole and in order.
  void ForgiveLosses();

  // Writes what can be written and checks what has arrived.
  void Step();

  // Whether the gateway has acknowledged every record that was asked for.
  bool AllAtGateway() const;
  bool AllArrived() const;
  size_t arrived() const { return arrived_; }
  size_t bytes_arrived() const { return bytes_arrived_; }
  // The first wrong record or closed connection; empty while there is none.
  const std::string& fault() const { return fault_; }
  std::string Describe() const;

 private:
  struct Flow {
    std::string Name() const;

    TestDevice* from;
    TestDevice* to;
    uint32_t stream;
    size_t wanted = 0;
    size_t written = 0;
    std::deque<std::string> under_way = {};
    size_t forgiven = 0;  // How many at the front of `under_way`.
  };

  void WriteRecord(Flow& flow);
  void ReadRecords(TestDevice& receiver, uint32_t stream);
  void Check(TestDevice& receiver, uint32_t stream, uint32_t source, std::string_view record);
  void Fail(const std::string& fault);

  std::vector<Flow> flows_;
  std::optional<uint32_t> tolerated_;
  std::minstd_rand random_;
  size_t arrived_ = 0;
  size_t bytes_arrived_ = 0;
  std::string fault_;
};

}  // namespace test
