// Byte buffers that cross the engine boundary: wrapping plug-in bytes for the
// host, adopting host bytes, and the plug-in's two release functions.
// Whoever receives an OwnedBuf releases it exactly once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brelt/actor_abi.h"

namespace korvane::abi {

using Bytes = std::vector<std::uint8_t>;

// Frees a plug-in allocation of `cap` bytes at `data`; nothing for null or cap 0.
extern "C" void free_owned_vec(std::uint8_t* data, std::uint64_t len, std::uint64_t cap);
// Release function of every empty buffer the plug-in makes.
extern "C" void noop_free(std::uint8_t* data, std::uint64_t len, std::uint64_t cap);
// Release function of the vectors adopt_vec hands over.
extern "C" void free_adopted_vec(std::uint8_t* data, std::uint64_t len, std::uint64_t cap);

namespace owned_buf {

// {1, 0, 0, noop_free}.
OwnedBuf empty();

// Hands bytes to the host as one exact-size plug-in allocation released by
// free_owned_vec; no bytes give the empty buffer. std::vector cannot give
// up its storage, so the bytes are moved into that allocation once.
OwnedBuf from_vec(std::span<const std::uint8_t> bytes);
OwnedBuf from_text(std::string_view text);
// As from_vec, but a large vector is handed over whole rather than copied:
// it is kept, by the address of its bytes, until the host releases it.
OwnedBuf adopt_vec(Bytes&& bytes);

// Takes the bytes of a received buffer. cap 0 reads as empty and calls
// nothing; otherwise the bytes are copied out and the buffer is released
// once through its own free.
Bytes into_vec(const OwnedBuf& buf);

// Releases a received buffer unread.
void free_self(const OwnedBuf& buf);

}  // namespace owned_buf
}  // namespace korvane::abi
