#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"

#include <cstdio>
#include <mutex>
#include <sstream>

#include "base/log_escape.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/orvel/version.h"

namespace {

constexpr int kFeatureBits = 32;
constexpr int kSupportedFeatures[] = {1, 2, 3, 5, 16, 18, 4};
constexpr char kFormatVersions[] = ":v1.0.0:v1.0.0:v1.0.0";

constinit std::mutex g_remote_version_lock;
char g_remote_version[2][kVersionTextSize];  // By layer, from 1.

uint32_t FeatureBit(int feature) {
  CHECK(feature >= 0 && feature < kFeatureBits);
  return uint32_t{1} << feature;
}

void CopyVersion(char* out, const char* text) { std::snprintf(out, kVersionTextSize, "%s", text); }

}  // namespace

void CapbilityReporter::AddFeature(FeatureInBasicGroup feature) {
  feature_word_ |= FeatureBit(feature);
}

void CapbilityReporter::AddSupportedFeatures() {
  for (int feature : kSupportedFeatures) AddFeature(FeatureInBasicGroup{feature});
}

bool CapbilityReporter::FeatureEnabled(FeatureInBasicGroup feature) const {
  return feature_word_ & FeatureBit(feature);
}

void CapbilityReporter::ReportVersionToPeer(TeskConnectionOption* options) const {
  const std::string text = std::string(kry_get_version()) + kFormatVersions;
  VLOG(0) << "ReportVersionToPeer version=" << text;
  options->Set(TESK_TAG_VERSION, text.c_str());
}

void CapbilityReporter::ReportFeatureToPeer(TeskConnectionOption* options) const {
  VLOG(0) << "ReportFeatureToPeer";
  LogReportedCapbility();
  options->Set(TESK_TAG_FEATURE_WORD, feature_word_);
  options->Set(TESK_TAG_FEATURE_COUNT, uint32_t{1});
}

void CapbilityReporter::UpdateVersionCapbilityInfor(TeskConnectionOption* options) {
  if (!options || !options->IsSetting(TESK_TAG_VERSION)) return;
  UpdateVersions(*options);
  UpdateFeatures(*options);
}

void CapbilityReporter::UpdateVersions(TeskConnectionOption& options) {
  char text[TeskConnectionOption::kValueBufferSize];
  if (!options.GetString(TESK_TAG_VERSION, text, sizeof text)) {
    VLOG(0) << "UpdateVersionCapbilityInfor get version infor error";
    return;
  }
  VLOG(0) << "UpdateVersionCapbilityInfor get version str: " << base::Escaped{text};

  std::istringstream pieces(text);
  std::string piece;
  for (int group = kSoftWareVersion; group < kInferfaceGroupMax && std::getline(pieces, piece, ':');
       ++group) {
    versions_[group] = piece;
    LogVersion(group, piece);
  }
}

void CapbilityReporter::UpdateFeatures(TeskConnectionOption& options) {
  if (!options.IsSetting(TESK_TAG_FEATURE_COUNT)) return;
  const bool has_word =
      options.GetUint32(TESK_TAG_FEATURE_COUNT) >= 1 && options.IsSetting(TESK_TAG_FEATURE_WORD);
  feature_word_ = has_word ? options.GetUint32(TESK_TAG_FEATURE_WORD) : 0;
  LogReportedCapbility();
}

void CapbilityReporter::LogVersion(int group, const std::string& text) {
  constexpr const char* kNames[kInferfaceGroupMax] = {
      nullptr, "kSoftWareVersion=", "kIndicationFormat=", "kSimuUdpPakcetFormat=",
      "kTransferMsgPacketFormat="};
  if (group >= kSoftWareVersion && group < kInferfaceGroupMax)
    VLOG(0) << kNames[group] << base::Escaped{text};
}

void CapbilityReporter::LogReportedCapbility() const {
  if (!VLOG_IS_ON(0)) return;
  std::string bits;
  for (int feature = 0; feature < kFeatureBits; ++feature) {
    if (feature_word_ & FeatureBit(feature)) bits += " bit" + std::to_string(feature);
  }
  VLOG(0) << "LogReportedCapbility group 0" << bits;
}

void VersionRemoteConnectionUpdate(bool layer_one, const std::string& text) {
  const std::lock_guard lock(g_remote_version_lock);
  CopyVersion(g_remote_version[layer_one ? 0 : 1], text.c_str());
}

void VersionQuery(char* out) {
  if (!out) return;
  CopyVersion(out, kry_get_version());
  const std::lock_guard lock(g_remote_version_lock);
  CopyVersion(out + kVersionTextSize, g_remote_version[0]);
  CopyVersion(out + 2 * kVersionTextSize, g_remote_version[1]);
}
