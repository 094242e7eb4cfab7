#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class TeskConnectionOption;

enum InferfaceGroup : int {
  kSoftWareVersion = 1,
  kIndicationFormat = 2,
  kSimuUdpPakcetFormat = 3,
  kTransferMsgPacketFormat = 4,
  kInferfaceGroupMax = 5,
};

// A bit of the feature word, 0 to 31. Features are known by number only.
enum FeatureInBasicGroup : int {};

// One side's version texts and features, as the hellos exchange them. A connection owns two, its
// own and its peer's, and uses them on its thread.
class CapbilityReporter {
 public:
  virtual ~CapbilityReporter() = default;

  void AddFeature(FeatureInBasicGroup feature);
  // Adds every feature of this software.
  void AddSupportedFeatures();
  bool FeatureEnabled(FeatureInBasicGroup feature) const;
  const std::string& GetVersion(InferfaceGroup group) const { return versions_.at(group); }

  void ReportVersionToPeer(TeskConnectionOption* options) const;
  void ReportFeatureToPeer(TeskConnectionOption* options) const;

  // Takes what a received hello says. `options` may be null.
  void UpdateVersionCapbilityInfor(TeskConnectionOption* options);

 private:
  void UpdateVersions(TeskConnectionOption& options);
  void UpdateFeatures(TeskConnectionOption& options);
  static void LogVersion(int group, const std::string& text);
  void LogReportedCapbility() const;

  std::array<std::string, kInferfaceGroupMax> versions_;
  uint32_t feature_word_ = 0;
};

inline constexpr size_t kVersionTextSize = 128;

// Remembers, cut to fit, the software version that last answered a client of the layer. Any thread.
void VersionRemoteConnectionUpdate(bool layer_one, const std::string& text);

// Writes our own version, then the remote ones of layers 1 and 2, each zero-terminated in
// kVersionTextSize bytes. Any thread; `out` may be null.
void VersionQuery(char* out);
