#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"

#include <cstdlib>
#include <cstring>

#include "base/log_escape.h"
#include "base/logging.h"

// Like CHECK, but the line names the condition that operators know from the logs, whatever the
// item looks like inside.
#define CHECK_NAMED(holds, condition)            \
  FENROW_LOG_WHEN(__builtin_expect(!(holds), 0), \
                  ::logging::LogMessage(__FILE__, __LINE__, condition))

namespace {

void CheckTag(uint32_t tagType) { CHECK(tagType < TESK_TAG_TYPE_MAX); }

bool IsSecret(int tag) {
  return tag == TESK_TAG_L1_VERIFY_HOST_ID || tag == TESK_TAG_AUTH_DATA || tag == TESK_TAG_CHLO_JWT;
}

// Peers write and read 32-bit values as signed numbers.
std::string ToText(const OptionItem& item) {
  if (const auto* word = std::get_if<uint32_t>(&item.value)) {
    return std::to_string(static_cast<int32_t>(*word));
  }
  if (const auto* number = std::get_if<uint64_t>(&item.value)) return std::to_string(*number);
  return std::get<std::string>(item.value);
}

bool CopyText(const std::string& text, char* buffer, uint32_t size) {
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

TeskConnectionOption::TeskConnectionOption(const TeskConnectionOption* other) {
  for (int tag = 0; tag < TESK_TAG_TYPE_MAX; ++tag) {
    if (!other->item_[tag]) continue;
    item_[tag] = std::make_unique<OptionItem>(*other->item_[tag]);
    if (item_[tag]->kind == kTagValueRaw) item_[tag]->kind = kTagValueText;

    const std::string text = ToText(*item_[tag]);
    VLOG(0) << "copy option " << tag
            << (IsSecret(tag) ? " length: " + std::to_string(text.size())
                              : " value: " + base::EscapeForLog(text));
  }
}

void TeskConnectionOption::Store(TESK_TAG_TYPE tagType, OptionItem item) {
  CheckTag(tagType);
  item_[tagType] = std::make_unique<OptionItem>(std::move(item));
}

void TeskConnectionOption::Set(TESK_TAG_TYPE tagType, uint32_t value) {
  Store(tagType, {kTagValueUint32, value});
}

void TeskConnectionOption::Set(TESK_TAG_TYPE tagType, uint64_t value) {
  Store(tagType, {kTagValueUint64, value});
}

void TeskConnectionOption::Set(TESK_TAG_TYPE tagType, const char* text) {
  Store(tagType, {kTagValueText, std::string(text)});
}

void TeskConnectionOption::Set(TESK_TAG_TYPE tagType, std::unique_ptr<std::string> raw) {
  Store(tagType, {kTagValueRaw, std::move(*raw)});
}

bool TeskConnectionOption::IsSetting(TESK_TAG_TYPE tagType, TESK_TAG_VALUE_TYPE* kind) const {
  const OptionItem* item = GetItem(tagType);
  if (item && kind) *kind = item->kind;
  return item != nullptr;
}

uint32_t TeskConnectionOption::GetUint32(TESK_TAG_TYPE tagType) {
  CheckTag(tagType);
  CHECK(item_[tagType]);
  if (item_[tagType]->kind == kTagValueRaw) {
    const std::string& text = std::get<std::string>(item_[tagType]->value);
    Set(tagType, static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10)));
  }
  CHECK_NAMED(item_[tagType]->kind == kTagValueUint32,
              "item_[tagType] && item_[tagType]->value_32_");
  return std::get<uint32_t>(item_[tagType]->value);
}

uint64_t TeskConnectionOption::GetUint64(TESK_TAG_TYPE tagType) {
  CheckTag(tagType);
  if (item_[tagType] && item_[tagType]->kind == kTagValueRaw) {
    const std::string& text = std::get<std::string>(item_[tagType]->value);
    Set(tagType, static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10)));
  }
  CHECK_NAMED(item_[tagType] && item_[tagType]->kind == kTagValueUint64,
              "item_[tagType] && item_[tagType]->value_64_");
  return std::get<uint64_t>(item_[tagType]->value);
}

bool TeskConnectionOption::GetString(TESK_TAG_TYPE tagType, char* buffer, uint32_t size) {
  CheckTag(tagType);
  if (!item_[tagType]) return false;
  if (item_[tagType]->kind == kTagValueRaw) item_[tagType]->kind = kTagValueText;
  CHECK_NAMED(item_[tagType]->kind == kTagValueText, "item_[tagType] && item_[tagType]->str_");
  return CopyText(std::get<std::string>(item_[tagType]->value), buffer, size);
}

bool TeskConnectionOption::GetRaw(TESK_TAG_TYPE tagType, char* buffer, uint32_t size) const {
  CheckTag(tagType);
  CHECK(item_[tagType]);
  return item_[tagType]->kind == kTagValueRaw &&
         CopyText(std::get<std::string>(item_[tagType]->value), buffer, size);
}

std::optional<std::string> TeskConnectionOption::WireText(TESK_TAG_TYPE tagType) const {
  const OptionItem* item = GetItem(tagType);
  if (!item) return std::nullopt;
  std::string text = ToText(*item);
  if (text.size() >= kValueBufferSize) return std::nullopt;
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string TeskConnectionOption::GetHLOTypeName() const {
  if (IsSetting(TESK_CONNECTION_ACTIVE_REQ)) return "TESK_CONNECTION_ACTIVE_REQ";
  if (IsSetting(TESK_CONNECTION_RESUME_REQ)) return "TESK_CONNECTION_RESUME_REQ";
  return "Failed to get the HLO type name !";
}
