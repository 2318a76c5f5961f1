// The address parser (address.h): which texts are address literals, the
// family and bytes of each, the mapped form taken as its IPv4 address, and
// the text written back.
#include "address.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace {

using quorvel::parse_address;

struct Row {
    std::string text;
    int family;         // 0: no address
    bool mapped;
    const char* bytes;  // hex: 4 bytes for IPv4, 16 for IPv6
    const char* shown;  // address_text
};

// The first `count` bytes in hex.
std::string hex(const quorvel::parsed_address& a, std::size_t count)
{
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", a.bytes[i]);
        out += pair;
    }
    return out;
}

TEST(ParseAddress, ReadsAddressLiteralsAndNothingElse)
{
    const Row rows[] = {
        {"203.0.113.7", AF_INET, false, "cb007107", "203.0.113.7"},
        {"0.0.0.0", AF_INET, false, "00000000", "0.0.0.0"},
        {"255.255.255.255", AF_INET, false, "ffffffff", "255.255.255.255"},
        {"2001:DB8:0:0:0:0:0:1", AF_INET6, false, "20010db8000000000000000000000001", "2001:db8::1"},
        {"::", AF_INET6, false, "00000000000000000000000000000000", "::"},
        {"::1", AF_INET6, false, "00000000000000000000000000000001", "::1"},
        {"fe80::1", AF_INET6, false, "fe800000000000000000000000000001", "fe80::1"},
        // The mapped form in any spelling is its IPv4 address.
        {"::ffff:192.0.2.1", AF_INET, true, "c0000201", "192.0.2.1"},
        {"::FFFF:c000:201", AF_INET, true, "c0000201", "192.0.2.1"},
        {"0:0:0:0:0:ffff:192.0.2.1", AF_INET, true, "c0000201", "192.0.2.1"},
        {"::ffff:0.0.0.0", AF_INET, true, "00000000", "0.0.0.0"},
        // Other IPv6 addresses with an IPv4 tail stay IPv6.
        {"::192.0.2.1", AF_INET6, false, "000000000000000000000000c0000201", "::192.0.2.1"},
        {"::fffe:192.0.2.1", AF_INET6, false, "00000000000000000000fffec0000201",
         "::fffe:c000:201"},
        {"64:ff9b::192.0.2.1", AF_INET6, false, "0064ff9b0000000000000000c0000201",
         "64:ff9b::c000:201"},
        // No address: empty, blanks, NUL inside, prefix length, scope, names,
        // and texts that are almost one.
        {"", 0, false, "", ""},
        {" ", 0, false, "", ""},
        {" 203.0.113.7", 0, false, "", ""},
        {"203.0.113.7 ", 0, false, "", ""},
        {"203.0.113.7\n", 0, false, "", ""},
        {"2001:db8:: 1", 0, false, "", ""},
        {std::string("203.0.113.7\0", 12), 0, false, "", ""},
        {std::string("203.0.113.7\0" "1", 13), 0, false, "", ""},
        {std::string("::1\0", 4), 0, false, "", ""},
        {"203.0.113.0/24", 0, false, "", ""},
        {"2001:db8::/32", 0, false, "", ""},
        {"fe80::1%eth0", 0, false, "", ""},
        {"fe80::1%1", 0, false, "", ""},
        {"localhost", 0, false, "", ""},
        {"example.com", 0, false, "", ""},
        {"256.0.0.1", 0, false, "", ""},
        {"1.2.3", 0, false, "", ""},
        {"01.2.3.4", 0, false, "", ""},
        {"0x1.2.3.4", 0, false, "", ""},
        {"::ffff:1.2.3", 0, false, "", ""},
        {"2001:db8:::1", 0, false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_address(row.text);
        if (row.family == 0) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->family, row.family);
        EXPECT_EQ(parsed->mapped, row.mapped);
        const std::size_t size = row.family == AF_INET ? 4 : 16;
        EXPECT_EQ(hex(*parsed, size), row.bytes);
        EXPECT_EQ(hex(*parsed, 16).substr(2 * size), std::string(32 - 2 * size, '0'));
        EXPECT_EQ(quorvel::address_text(*parsed), row.shown);
    }
}

}  // namespace
