// Random hexadecimal tokens.
#include "common/random_hex.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <random>

namespace quorvel::fleet {

namespace {

std::mt19937_64 seeded()
{
    std::random_device device;
    std::array<std::random_device::result_type, 8> seeds{};
    for (auto& s : seeds)
        s = device();
    std::seed_seq sequence(seeds.begin(), seeds.end());
    return std::mt19937_64(sequence);
}

}  // namespace

std::string random_hex(std::size_t digits)
{
    thread_local std::mt19937_64 draw = seeded();
    std::string hex;
    hex.reserve(digits);
    while (hex.size() < digits) {
        char part[17];
        std::snprintf(part, sizeof part, "%016" PRIx64, static_cast<std::uint64_t>(draw()));
        hex += part;
    }
    hex.resize(digits);
    return hex;
}

}  // namespace quorvel::fleet
