#pragma once

#include <cstdint>

// The STUN client runs on its caller's thread and has no locks. Nothing in it throws or aborts:
// whatever can fail returns one of these codes.

namespace stun {

using Result = int32_t;

inline constexpr Result kResultOk = 0;
inline constexpr Result kResultFail = static_cast<Result>(0x80004005);
inline constexpr Result kResultInvalidArg = static_cast<Result>(0x80070057);
inline constexpr Result kResultUnexpected = static_cast<Result>(0x8000FFFF);
inline constexpr Result kResultOutOfMemory = static_cast<Result>(0x8007000E);
inline constexpr Result kResultSystemErrorBase = static_cast<Result>(0x88000000);

// Not failures, although they are negative too.
inline constexpr Result kResultStillWaiting = static_cast<Result>(0x81010001);
inline constexpr Result kResultTestsDone = static_cast<Result>(0x81010002);

constexpr bool Failed(Result result) { return result < 0; }
constexpr Result SystemError(int error) { return kResultSystemErrorBase | error; }

}  // namespace stun

#define STUN_RETURN_IF_FAILED(expression)                                             \
  do {                                                                                \
    if (const ::stun::Result stun_result = (expression); ::stun::Failed(stun_result)) \
      return stun_result;                                                             \
  } while (false)
