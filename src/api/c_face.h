// SPDX-License-Identifier: MIT
// What every entry point of the C face (trelk_c.h) shares: the C error of a
// C++ one, the refusal of an argument, byte spans from C pointers, and the
// one place a std::bad_alloc is caught, at the entry.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "trelk/trelk.h"
#include "trelk/trelk_c.h"

namespace trelk {

inline trelk_error CFace_Error(Error e) { return trelk_error{static_cast<int>(e.kind), e.value, e.osError}; }

inline constexpr trelk_error kCFaceDone = {TRELK_ERROR_NONE, 0, 0};

// The argument at `place` (from 1) is one the call does not take.
inline trelk_error CFace_Invalid(unsigned place) { return CFace_Error({ErrorKind::kInvalidArgument, place}); }

// True when `p` may stand for n bytes: not null, or n is 0.
inline bool CFace_Holds(const void* p, size_t n) { return p != nullptr || n == 0; }

inline std::span<const uint8_t> CFace_Bytes(const void* p, size_t n) {
  return n == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

inline std::span<uint8_t> CFace_Room(void* p, size_t n) {
  return n == 0 ? std::span<uint8_t>() : std::span<uint8_t>(static_cast<uint8_t*>(p), n);
}

inline bool CFace_KnownDecoder(int decoder) {
  return decoder >= TRELK_DECODER_THREADED && decoder <= TRELK_DECODER_FAST;
}

// Runs `call` (-> Error) and gives its C error; memory that runs out inside
// it fails with `noMemory` and ENOMEM.
template <typename Call>
trelk_error CFace_Run(ErrorKind noMemory, Call&& call) {
  try {
    return CFace_Error(call());
  } catch (const std::bad_alloc&) {
    return CFace_Error({noMemory, 0, ENOMEM});
  }
}

// A new C context, null when there is no memory for it.
template <typename Context, typename... Args>
Context* CFace_New(Args&&... args) {
  try {
    return new (std::nothrow) Context(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

} // namespace trelk
