#pragma once

namespace kry::RadioManager {

// What the device's platform says of its screen. Connections treat every value but kIdle alike.
enum class ScreenState : int {
  kIdle = 0,
  kActive = 1,  // A user is waiting, so a dead link must show soon.
};

}  // namespace kry::RadioManager
