#pragma once

#include <utility>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"

class QuicEngine;

// A gateway stream reader's wait for room in its thread's backlog of messages to the relay. Past
// the high-water mark the reader leaves what it has not taken in the stream, where flow control
// holds the client back, and reads again once the backlog has fallen. Owned by the reader, on its
// loop.
class RelayRoomWait {
 public:
  // `read_again` runs on this loop, from a task, when a wait ends; never once this object is gone.
  explicit RelayRoomWait(base::Closure read_again) : read_again_(std::move(read_again)) {}
  RelayRoomWait(const RelayRoomWait&) = delete;
  RelayRoomWait& operator=(const RelayRoomWait&) = delete;

  // True while the reader must wait: it already does, or its thread's backlog is past the mark.
  // Without a relay link nothing waits.
  bool Waits(QuicEngine* engine);
  bool waiting() const { return waiting_; }

 private:
  void OnRoom();

  const base::Closure read_again_;
  bool waiting_ = false;
  base::WeakPtrFactory<RelayRoomWait> weak_factory_{this};
};
