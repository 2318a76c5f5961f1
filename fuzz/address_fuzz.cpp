// Fuzzes the address check. Whatever it accepts goes into a firewall command
// line and a database line, so an accepted text must hold nothing but
// hexadecimal digits, "." and ":" (no blank, quote, shell character, "-",
// line break or NUL), and no more than the 45 characters of the longest IPv6
// literal.
#include "tavro.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (quorvel::is_address(text) &&
        (text.size() > 45 ||
         text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos))
        __builtin_trap();
    return 0;
}
