// The allow list: addresses and CIDR prefixes, matched by their bytes.
#include "tavro_fleet.h"

#include "decimal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quorvel::fleet {

namespace {

// The bytes of an address literal, IPv4-mapped IPv6 as IPv4.
bool address_bytes(const std::string& text, int& family, std::array<unsigned char, 16>& bytes)
{
    bytes.fill(0);
    if (text.find('\0') != std::string::npos)
        return false;
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), mapped, sizeof mapped) == 0) {
        std::memmove(bytes.data(), bytes.data() + 12, 4);
        std::memset(bytes.data() + 4, 0, 12);
        family = AF_INET;
        return true;
    }
    family = AF_INET6;
    return true;
}

}  // namespace

bool allow_list::add(const std::string& entry)
{
    const std::size_t slash = entry.find('/');
    prefix p{};
    if (!address_bytes(entry.substr(0, slash), p.family, p.bytes))
        return false;
    // "::ffff:a.b.c.d/N" counts N over the 128 bits of the IPv6 form.
    const bool mapped_v6 = p.family == AF_INET && entry.find(':') != std::string::npos;
    const int max_bits = p.family == AF_INET6 || mapped_v6 ? 128 : 32;
    p.bits = p.family == AF_INET ? 32 : 128;
    if (slash != std::string::npos) {
        std::int64_t bits = 0;
        if (!parse_count(entry.substr(slash + 1), bits) || bits > max_bits)
            return false;
        if (mapped_v6) {
            if (bits < 96)
                return false;
            bits -= 96;
        }
        p.bits = static_cast<int>(bits);
    }
    entries_.push_back(p);
    return true;
}

bool allow_list::contains(const std::string& address) const
{
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    if (!address_bytes(address, family, bytes))
        return false;
    for (const prefix& p : entries_) {
        if (p.family != family)
            continue;
        const auto whole = static_cast<std::size_t>(p.bits / 8);
        if (std::memcmp(p.bytes.data(), bytes.data(), whole) != 0)
            continue;
        const int rest = p.bits % 8;
        if (rest != 0) {
            const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((p.bytes[whole] & mask) != (bytes[whole] & mask))
                continue;
        }
        return true;
    }
    return false;
}

}  // namespace quorvel::fleet
