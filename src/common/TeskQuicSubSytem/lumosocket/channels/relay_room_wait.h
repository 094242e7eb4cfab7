#pragma once

#include "base/memory/weak_ptr.h"

class QuicEngine;

// A gateway stream reader's wait for room in its thread's backlog of messages to the relay. Past
// the high-water mark the reader leaves what it has not taken in the stream, where flow control
// holds the client back, and reads again once the backlog has fallen. Owned by the reader, on its
// loop.
class RelayRoomWait {
 public:
  // `kReadAgain` of `reader` runs on this loop, from a task, when a wait ends; never once this
  // object is gone. A function and its reader rather than a bound callback, so that a reader that
  // never waits, as most never do, holds nothing on the heap for it.
  template <auto kReadAgain, typename Reader>
  static RelayRoomWait Calling(Reader* reader) {
    return RelayRoomWait(reader,
                         [](void* target) { (static_cast<Reader*>(target)->*kReadAgain)(); });
  }
  RelayRoomWait(const RelayRoomWait&) = delete;
  RelayRoomWait& operator=(const RelayRoomWait&) = delete;

  // True while the reader must wait: it already does, or its thread's backlog is past the mark.
  // Without a relay link nothing waits.
  bool Waits(QuicEngine* engine);
  bool waiting() const { return waiting_; }

 private:
  RelayRoomWait(void* reader, void (*read_again)(void*))
      : reader_(reader), read_again_(read_again) {}
  void OnRoom();

  void* const reader_;
  void (*const read_again_)(void*);
  bool waiting_ = false;
  base::WeakPtrFactory<RelayRoomWait> weak_factory_{this};
};
