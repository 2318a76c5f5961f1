// The fleet's texts: ban subjects, the message payload and id, and the allow
// list. Everything here reads outside input, so it accepts exactly the forms
// it documents and nothing around them.
#include "tavro_fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorvel::fleet {

namespace {

// subject_of and origin_of share this prefix, so a subject built for a valid host name gives the
// same name back. The trailing dot belongs to it, which leaves the host alone after the cut.
const std::string subject_prefix = "tavro.bans.";

// Plain decimal digits, at most 18 of them (so the value fits with room to
// add to it); no sign, no blank.
bool parse_count(const std::string& text, std::int64_t& out)
{
    // The length limit comes before the conversion: 18 nines stay below the 9.22e18 or so that an
    // int64 holds, so the value cannot overflow. Leading zeros pass, so "007" gives 7.
    if (text.empty() || text.size() > 18)
        return false;
    // from_chars would take a leading minus by itself, so the digits are checked first.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The bytes of an address literal, IPv4-mapped IPv6 as IPv4.
bool address_bytes(const std::string& text, int& family, std::array<unsigned char, 16>& bytes)
{
    bytes.fill(0);
    // inet_pton reads a C string and stops at the first NUL, so without this test a valid literal
    // followed by a NUL and other bytes would pass.
    if (text.find('\0') != std::string::npos)
        return false;
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The four IPv4 bytes move to the front and the rest is cleared, so both spellings of an
    // address give the same family and bytes, and allow_list can compare them directly.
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

// The allowed characters leave out the dot, the slash, blanks and the subject wildcards, so a name
// stays one token of a subject and one part of message_id.
bool is_host_name(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string subject_of(const std::string& host) { return subject_prefix + host; }

std::optional<std::string> origin_of(const std::string& subject)
{
    // A subject shorter than the prefix also compares unequal here, so the substr below never
    // starts past the end.
    if (subject.compare(0, subject_prefix.size(), subject_prefix) != 0)
        return std::nullopt;
    std::string host = subject.substr(subject_prefix.size());
    if (!is_host_name(host))
        return std::nullopt;
    return host;
}

std::string payload_of(const ban_message& m)
{
    return m.address + " " + std::to_string(m.start) + " " + std::to_string(m.waited);
}

// Checks run from the whole to the parts: size, bytes, field count, then each field. `why` is
// written only when the payload is refused.
std::optional<ban_message> parse_payload(const std::string& payload, std::string& why)
{
    if (payload.size() > max_payload) {
        why = "payload of " + std::to_string(payload.size()) + " bytes, more than " +
              std::to_string(max_payload);
        return std::nullopt;
    }
    const auto unprintable = std::find_if(payload.begin(), payload.end(),
                                          [](char c) { return c < ' ' || c > '~'; });
    // Bytes from 0x80 up fail the test whether char is signed (below the blank) or not (above the
    // tilde). The cast reports such a byte as 200, say, and not as -56.
    if (unprintable != payload.end()) {
        why = "payload holds a byte that is not printable ASCII (" +
              std::to_string(static_cast<unsigned char>(*unprintable)) + ")";
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = payload.find(' ', from);
        // For the last field `blank` is npos, and the huge length that results makes substr take
        // the rest. Two blanks in a row give an empty field, so "A 5  7" has four fields and is
        // refused.
        fields.push_back(payload.substr(from, blank - from));
        if (blank == std::string::npos)
            break;
        from = blank + 1;
    }
    if (fields.size() != 3) {
        why = "payload has " + std::to_string(fields.size()) +
              " fields, not ADDRESS START WAITED";
        return std::nullopt;
    }
    ban_message m;
    if (!is_address(fields[0])) {
        why = "no address literal in the payload";
        return std::nullopt;
    }
    m.address = fields[0];
    if (!parse_count(fields[1], m.start) || !parse_count(fields[2], m.waited)) {
        why = "START or WAITED is not a plain decimal number";
        return std::nullopt;
    }
    return m;
}

// The id depends on nothing but its three arguments, so publishing the same ban again carries the
// same id and can be recognised as a repeat.
std::string message_id(const std::string& host, const std::string& address, std::int64_t start)
{
    return host + "/" + address + "/" + std::to_string(start);
}

bool allow_list::add(const std::string& entry)
{
    // Without a slash this is npos, so the whole entry is read as the address and the prefix keeps
    // its full length.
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
            // Fewer than 96 bits would reach outside the mapped range, which an IPv4 prefix cannot
            // express. A mapped entry with /120 becomes an IPv4 prefix of 120 - 96 = 24 bits.
            if (bits < 96)
                return false;
            bits -= 96;
        }
        p.bits = static_cast<int>(bits);
    }
    entries_.push_back(p);
    return true;
}

// Text that is no address is in no prefix. Otherwise the first entry of the same family that
// covers the address decides.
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
        // For /20, two whole bytes are compared, then 4 bits of the third under the mask 0xf0.
        // With no bits over, the next byte must not be read: for /128 it would lie past the array.
        // /0 compares nothing and matches its whole family.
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
