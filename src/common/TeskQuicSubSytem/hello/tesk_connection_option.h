#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

enum TESK_TAG_TYPE : int {
  TESK_CONNECTION_ACTIVE_REQ = 0,
  TESK_CONNECTION_RESUME_REQ = 1,
  TESK_TAG_SELF_HOST_ID = 2,
  TESK_TAG_HOST_ID = 3,
  TESK_TAG_L1_VERIFY_HOST_ID = 4,
  TESK_TAG_SLAVE_HOST = 5,
  TESK_TAG_ERR_TYPE = 6,
  TESK_TAG_DEVICE_AUTH_NONCE = 7,
  TESK_TAG_AUTH_DATA = 8,
  TESK_TAG_L2_LARGE_WINDOW = 9,
  TESK_TAG_L1_BYPASS = 10,
  TESK_TAG_CHLO_MAGIC = 17,
  TESK_TAG_RESERVE_BITS = 18,
  TESK_TAG_VERSION = 32,
  TESK_TAG_FEATURE_COUNT = 33,
  TESK_TAG_FEATURE_WORD = 34,
  TESK_TAG_CHLO_JWT = 70,
  TESK_TAG_TYPE_MAX = 99,
};

enum TESK_TAG_VALUE_TYPE : int32_t {
  kTagValueUint32 = 1,
  kTagValueUint64 = 2,
  kTagValueText = 3,
  kTagValueRaw = 99,  // As received; the first typed read decides what it is.
};

struct OptionItem {
  TESK_TAG_VALUE_TYPE kind;
  std::variant<uint32_t, uint64_t, std::string> value;
};

// The tagged values that travel in a hello. Owned by a handshake stream or by whoever builds a
// client's hello; one thread at a time.
//
// Reading an unset tag, or one of another kind, is fatal: test what a peer may leave out with
// IsSetting first.
class TeskConnectionOption {
 public:
  // The longest text that a hello carries, with its terminating zero.
  static constexpr uint32_t kValueBufferSize = 256;

  TeskConnectionOption() = default;
  // Raw values become texts in the copy.
  explicit TeskConnectionOption(const TeskConnectionOption* other);

  void Set(TESK_TAG_TYPE tagType, uint32_t value);
  void Set(TESK_TAG_TYPE tagType, uint64_t value);
  void Set(TESK_TAG_TYPE tagType, const char* text);
  void Set(TESK_TAG_TYPE tagType, std::unique_ptr<std::string> raw);

  bool IsSetting(TESK_TAG_TYPE tagType, TESK_TAG_VALUE_TYPE* kind = nullptr) const;

  // A raw text that is no number reads as 0.
  uint32_t GetUint32(TESK_TAG_TYPE tagType);
  uint64_t GetUint64(TESK_TAG_TYPE tagType);

  // False, with the buffer untouched, when the text and its terminating zero do not fit.
  bool GetString(TESK_TAG_TYPE tagType, char* buffer, uint32_t size);
  bool GetRaw(TESK_TAG_TYPE tagType, char* buffer, uint32_t size) const;

  // The value as a hello carries it. Nothing when the tag is unset or its text is too long.
  std::optional<std::string> WireText(TESK_TAG_TYPE tagType) const;

  const OptionItem* GetItem(int index) const { return item_.at(index).get(); }
  std::string GetHLOTypeName() const;

 private:
  void Store(TESK_TAG_TYPE tagType, OptionItem item);

  std::array<std::unique_ptr<OptionItem>, TESK_TAG_TYPE_MAX> item_;
};
