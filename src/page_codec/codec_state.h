#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "page_codec/key_slot.h"

namespace page_codec {

// The two slots differ only during a rekey.
inline constexpr size_t kWriteSlot = 0;  // Writes the database file.
inline constexpr size_t kReadSlot = 1;   // Reads it, and reads and writes the journal.

// The bits of a page operation.
inline constexpr int kUseReadSlot = 1;
inline constexpr int kMakeKeystream = 2;
inline constexpr int kFreshOutput = 4;  // Draws a new nonce and writes to the output page.

inline constexpr int kDecrypt = kMakeKeystream | kUseReadSlot;
inline constexpr int kDecryptRekeyed = kMakeKeystream;
inline constexpr int kEncryptForDatabase = kMakeKeystream | kFreshOutput;
inline constexpr int kEncryptForJournal = kMakeKeystream | kFreshOutput | kUseReadSlot;

// The keys and buffers of one database. Owned by its file, and used under its connection's mutex.
struct CodecState {
  // Where kFreshOutput puts its result; callers may borrow it between operations. Null for good
  // once the work area could not be allocated.
  uint8_t* OutputPage();

  std::array<KeySlot, 2> slots;
  uint32_t page_size = 0;
  uint8_t reserve = 0;
  uint32_t usable_size = 0;
  // The keystream, then the output page.
  std::vector<uint8_t> work_area;
  bool allocation_failed = false;
};

// Transforms a page and returns where the result is: `page` or the output page, which `page` may be
// too. Null without a work area. Without kFreshOutput an operation is its own inverse.
uint8_t* sqliteCodecAny(CodecState* state, uint8_t* page, uint32_t pgno, int op);

// `pageSize` is a power of two from 512 up.
void sqliteCodecAnySizeChng(CodecState* state, int pageSize, int reserve);

// Wipes the keys and frees the state.
void sqliteCodecAnyFree(CodecState* state);

struct CodecStateDeleter {
  void operator()(CodecState* state) const { sqliteCodecAnyFree(state); }
};
using CodecStatePtr = std::unique_ptr<CodecState, CodecStateDeleter>;

// A state with the key in both slots; null without memory.
CodecStatePtr MakeCodecState(const void* key, int nKey);

}  // namespace page_codec
