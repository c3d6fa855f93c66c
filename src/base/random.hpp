#pragma once
// Randomness from the operating system's source (getrandom), and the random version-4 UUIDs that
// the store, the errors and the log use as ids.

#include <cstddef>
#include <span>
#include <string>

namespace klv {

// Fills the buffer from the OS random source. The kernel source does not fail once seeded; a
// failure here means the process cannot make safe ids, so it aborts rather than carry on.
void random_bytes(std::span<std::byte> out);

// A uniform random fraction in [0, 1), 53 bits of it random: the jitter source of back-offs.
double random_fraction();

// A random version-4 UUID, lower-case, hyphenated 8-4-4-4-12 (36 characters).
std::string uuid_v4();

}  // namespace klv
