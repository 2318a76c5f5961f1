// The allow list: addresses and CIDR prefixes, matched by their bytes.
#include "tavro_fleet.h"

#include "address.h"
#include "wire/decimal.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorvel::fleet {

bool allow_list::add(const std::string& entry)
{
    const std::size_t slash = entry.find('/');
    const std::optional<parsed_address> a = parse_address(entry.substr(0, slash));
    if (!a)
        return false;
    prefix p{a->family, a->bytes, 0};
    // "::ffff:a.b.c.d/N" counts N over the 128 bits of the IPv6 form.
    const bool mapped_v6 = a->mapped;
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
    const std::optional<parsed_address> a = parse_address(address);
    if (!a)
        return false;
    const std::array<unsigned char, 16>& bytes = a->bytes;
    for (const prefix& p : entries_) {
        if (p.family != a->family)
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
