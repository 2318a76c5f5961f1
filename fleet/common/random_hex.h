// Random hexadecimal tokens: the ids of requests and the tokens of
// publications, which tell apart what the same host sends.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::fleet {

// `digits` lowercase hexadecimal digits, drawn from a
// generator of the calling thread's that the system's random device seeded
// once: a draw of the device itself can cost tens of microseconds (RDRAND
// in a virtual machine), which a burst of thousands of bans would pay for
// each of its ids.
std::string random_hex(std::size_t digits);

}  // namespace quorvel::fleet
