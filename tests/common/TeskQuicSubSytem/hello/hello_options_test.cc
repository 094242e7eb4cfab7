/*
 * Exercises the options that a hello carries and the version and feature reports built on them. An
 * option enters either as received text, whose kind stays open, or through a typed setter; typed
 * getters then read it, and WireText gives the form it takes on the wire. A reporter writes its
 * own version and features into such options, or updates what it knows of a peer from them. The
 * last test reads versions back through free functions instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "base/logging.h"
#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The owned string leaves the option's kind open, whereas setting a literal or a uint32_t fixes it
// at once.
void Receive(TeskConnectionOption& options, TESK_TAG_TYPE tag, const std::string& text) {
  options.Set(tag, std::make_unique<std::string>(text));
}

// A 32-bit read keeps the low 32 bits: 4294967301 is 2^32 + 5 and yields 5. Parsing skips leading
// blanks, stops at the first character that is no digit, and gives 0 where there is none.
TEST(ConnectionOption, ReadsAnyReceivedTextAsANumber) {
  const struct {
    const char* text;
    uint32_t word;
    uint64_t number;
  } kCases[] = {{"-1", 4294967295, UINT64_MAX},
                {"4294967295", 4294967295, 4294967295},
                {"4294967301", 5, 4294967301},
                {" +12ab", 12, 12},
                {"junk", 0, 0},
                {"", 0, 0}};
  for (const auto& c : kCases) {
    TeskConnectionOption options;
    // Two tags are needed, since one option cannot be read in both widths.
    Receive(options, TESK_TAG_HOST_ID, c.text);
    Receive(options, TESK_TAG_CHLO_MAGIC, c.text);
    EXPECT_EQ(options.GetUint32(TESK_TAG_HOST_ID), c.word) << c.text;
    EXPECT_EQ(options.GetUint64(TESK_TAG_CHLO_MAGIC), c.number) << c.text;
  }
}

TEST(ConnectionOption, TheFirstTypedReadFixesTheKind) {
  TeskConnectionOption options;
  char buffer[8];
  Receive(options, TESK_TAG_HOST_ID, "07");
  EXPECT_TRUE(options.GetRaw(TESK_TAG_HOST_ID, buffer, sizeof buffer));
  EXPECT_EQ(options.WireText(TESK_TAG_HOST_ID), "07");

  // Called for its effect: the text becomes a number, so the wire form loses its leading zero and
  // raw reads fail from here on.
  options.GetUint32(TESK_TAG_HOST_ID);
  EXPECT_FALSE(options.GetRaw(TESK_TAG_HOST_ID, buffer, sizeof buffer));
  EXPECT_EQ(options.WireText(TESK_TAG_HOST_ID), "7");
  EXPECT_DEATH(options.GetUint64(TESK_TAG_HOST_ID), "Check failed");
}

TEST(ConnectionOption, AReadOfTheWrongKindStopsWithItsOwnText) {
  // EXPECT_DEATH takes a regular expression, so brackets and dots need a backslash. The i++ steps
  // onto the shifted character; without it the loop would find the same one forever.
  const auto escaped = [](std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (std::string_view("[].").find(text[i]) != std::string_view::npos) text.insert(i++, "\\");
    }
    return text;
  };
  const struct {
    std::function<void(TeskConnectionOption&)> read;
    const char* text;
  } kCases[] = {
      {[](auto& o) { o.Set(TESK_TAG_TYPE_MAX, uint32_t{1}); }, "tagType < TESK_TAG_TYPE_MAX"},
      {[](auto& o) { o.GetUint32(TESK_TAG_HOST_ID); }, "item_[tagType]"},
      {[](auto& o) { o.GetUint32(TESK_TAG_VERSION); },
       "item_[tagType] && item_[tagType]->value_32_"},
      {[](auto& o) { o.GetUint64(TESK_TAG_HOST_ID); },
       "item_[tagType] && item_[tagType]->value_64_"},
      {[](auto& o) { o.GetUint64(TESK_TAG_SLAVE_HOST); },
       "item_[tagType] && item_[tagType]->value_64_"},
      {[](auto& o) { o.GetString(TESK_TAG_SLAVE_HOST, nullptr, 0); },
       "item_[tagType] && item_[tagType]->str_"},
      {[](auto& o) { o.GetRaw(TESK_TAG_HOST_ID, nullptr, 0); }, "item_[tagType]"},
  };
  for (const auto& c : kCases) {
    TeskConnectionOption options;
    // One text, one 32-bit number and an unset host id give the getters a wrong kind or a missing
    // item to stop on.
    options.Set(TESK_TAG_VERSION, "v");
    options.Set(TESK_TAG_SLAVE_HOST, uint32_t{1});
    // The closing ". " keeps the bare "item_[tagType]" from matching the longer checks that begin
    // with it.
    EXPECT_DEATH(c.read(options), escaped(std::string("Check failed: ") + c.text + ". ")) << c.text;
  }
}

TEST(ConnectionOption, CarriesTextsOfAtMost255Characters) {
  TeskConnectionOption options;
  char buffer[256] = "untouched";
  Receive(options, TESK_TAG_VERSION, std::string(256, 'x'));
  EXPECT_FALSE(options.GetString(TESK_TAG_VERSION, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "untouched");
  // No buffer is involved here, so the limit belongs to the option itself.
  EXPECT_EQ(options.WireText(TESK_TAG_VERSION), std::nullopt);

  Receive(options, TESK_TAG_VERSION, std::string(255, 'x'));
  EXPECT_TRUE(options.GetString(TESK_TAG_VERSION, buffer, sizeof buffer));
  EXPECT_EQ(options.WireText(TESK_TAG_VERSION), buffer);
}

TEST(ConnectionOption, ACopyLogsNoCredential) {
  TeskConnectionOption options;
  options.Set(TESK_TAG_HOST_ID, uint32_t{4242});
  options.Set(TESK_TAG_L1_VERIFY_HOST_ID, uint32_t{1987654321});
  Receive(options, TESK_TAG_AUTH_DATA, "secret-mac");
  options.Set(TESK_TAG_CHLO_JWT, "secret-token");

  testing::internal::CaptureStderr();
  const TeskConnectionOption copy(&options);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(copy.WireText(TESK_TAG_AUTH_DATA), "secret-mac");
  // Proves that the copy's log was captured; on an empty log the two checks below would pass for
  // nothing.
  EXPECT_THAT(log, HasSubstr("value: 4242"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_THAT(log, Not(HasSubstr("1987654321")));
}

TEST(CapbilityReporter, ReportsThisSoftware) {
  CapbilityReporter own;
  TeskConnectionOption options;
  own.AddSupportedFeatures();
  own.ReportVersionToPeer(&options);
  own.ReportFeatureToPeer(&options);
  EXPECT_EQ(options.WireText(TESK_TAG_VERSION), "1.2.7.1001.437b8dd:v1.0.0:v1.0.0:v1.0.0");
  EXPECT_EQ(options.WireText(TESK_TAG_FEATURE_COUNT), "1");
  EXPECT_EQ(options.WireText(TESK_TAG_FEATURE_WORD), "327742");
}

TEST(CapbilityReporter, KeepsWhatALaterHelloLeavesOut) {
  const struct {
    std::string version;
    const char* count;
    const char* groups;
    bool feature_one;
  } kHellos[] = {{"a:b:c:d:e:f", "5", "a b c d", true},
                 {"x::z:", nullptr, "x  z d", true},
                 {"", "0", "x  z d", true},  // Without a version the features are not read.
                 {std::string(256, 'v'), "0", "x  z d", false}};
  // One reporter takes all the rows in order, so each row's expectation builds on those before it.
  // In "x::z:" the empty second group overwrites b, but the empty end leaves d. The 256-character
  // version is too long to read, yet it counts as present, so its feature count of 0 is applied.
  CapbilityReporter peer;
  for (const auto& hello : kHellos) {
    TeskConnectionOption options;
    if (!hello.version.empty()) Receive(options, TESK_TAG_VERSION, hello.version);
    if (hello.count) Receive(options, TESK_TAG_FEATURE_COUNT, hello.count);
    Receive(options, TESK_TAG_FEATURE_WORD, "2");
    peer.UpdateVersionCapbilityInfor(&options);
    EXPECT_EQ(peer.GetVersion(kSoftWareVersion) + " " + peer.GetVersion(kIndicationFormat) + " " +
                  peer.GetVersion(kSimuUdpPakcetFormat) + " " +
                  peer.GetVersion(kTransferMsgPacketFormat),
              hello.groups);
    EXPECT_EQ(peer.FeatureEnabled(FeatureInBasicGroup{1}), hello.feature_one) << hello.version;
  }
}

TEST(VersionQuery, CutsALongRemoteVersion) {
  VersionRemoteConnectionUpdate(true, std::string(255, 'v'));
  VersionRemoteConnectionUpdate(false, "2.0");
  // Three slots of 128 bytes: this software, then the remote set with true, then the one set with
  // false. Each keeps a terminator, so 255 characters are cut to 127.
  char out[384];
  VersionQuery(out);
  EXPECT_STREQ(out, "1.2.7.1001.437b8dd");
  EXPECT_EQ(out + 128, std::string(127, 'v'));
  EXPECT_STREQ(out + 256, "2.0");
}

}  // namespace
