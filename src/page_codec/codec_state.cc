/*
 * Turns a page into its stored form or back by XORing it with a keystream made from a key slot,
 * the page number and the nonce in the page's reserved tail. One work area holds both the
 * keystream and an output page. The sizes must be set before a page is transformed, because they
 * place both buffers and the nonce.
 */
#include "page_codec/codec_state.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstring>
#include <new>

#include "base/byte_io.h"

namespace page_codec {
namespace {

// Follows both the keystream and the output page in the work area.
constexpr size_t kGap = 4;

// SQLite must find the page size and the reserve in page 1 before it can decrypt.
constexpr size_t kPlainHeaderOffset = 16;
constexpr size_t kPlainHeaderSize = 8;

void MakePageKeystream(const KeySlot& slot, uint32_t pgno, base::ByteSpan nonce, uint8_t* keystream,
                       size_t size) {
  std::array<uint8_t, sizeof(pgno) + UINT8_MAX> vector;
  base::LittleEndianWriter writer(vector);
  writer.Write<uint32_t>(pgno).WriteBytes(nonce);
  slot.MakeKeystream(writer.written(), keystream, size);
  // Zeros in the keystream let bytes 16 to 23 pass the XOR unchanged.
  if (pgno == 1) std::memset(keystream + kPlainHeaderOffset, 0, kPlainHeaderSize);
}

}  // namespace

uint8_t* CodecState::OutputPage() {
  // For pages of 4096 bytes this is 8200 bytes, with the output page at 4100.
  const size_t needed = 2 * (page_size + kGap);
  if (!allocation_failed && work_area.size() < needed) {
    try {
      work_area.resize(needed);
    } catch (const std::bad_alloc&) {
      allocation_failed = true;
    }
  }
  return allocation_failed ? nullptr : work_area.data() + page_size + kGap;
}

uint8_t* sqliteCodecAny(CodecState* state, uint8_t* page, uint32_t pgno, int op) {
  // Needed even when the result stays in `page`, since this call also allocates the room for the
  // keystream.
  uint8_t* const output_page = state->OutputPage();
  if (!output_page) return nullptr;
  const KeySlot& slot = state->slots[op & kUseReadSlot ? kReadSlot : kWriteSlot];
  if (slot.no_key) return page;

  const size_t usable = state->usable_size;
  uint8_t* const nonce = page + usable;
  uint8_t* const keystream = state->work_area.data();
  uint8_t* const output = op & kFreshOutput ? output_page : page;
  // Asking for no bytes would reseed the generator.
  if ((op & kFreshOutput) && state->reserve > 0) sqlite3_randomness(state->reserve, nonce);
  // A fresh nonce has to be in place by now, because it goes into the keystream.
  if (op & kMakeKeystream)
    MakePageKeystream(slot, pgno, {nonce, state->reserve}, keystream, usable);
  xorBuffers(output, page, keystream, usable);
  std::memmove(output + usable, nonce, state->reserve);
  return output;
}

void sqliteCodecAnySizeChng(CodecState* state, int pageSize, int reserve) {
  state->page_size = pageSize;
  state->reserve = reserve;
  state->usable_size = state->page_size - state->reserve;
}

void sqliteCodecAnyFree(CodecState* state) {
  // A plain unique_ptr, since a CodecStatePtr would call this function again. It frees the state
  // after the wipes below.
  const std::unique_ptr<CodecState> owned(state);
  if (!state) return;
  OPENSSL_cleanse(state->work_area.data(), state->work_area.size());
  OPENSSL_cleanse(state->slots.data(), sizeof(state->slots));
}

CodecStatePtr MakeCodecState(const void* key, int nKey) {
  CodecStatePtr state(new (std::nothrow) CodecState);
  if (!state) return nullptr;
  loadKeyAny(state->slots[kWriteSlot], key, nKey);
  state->slots[kReadSlot] = state->slots[kWriteSlot];
  return state;
}

}  // namespace page_codec
