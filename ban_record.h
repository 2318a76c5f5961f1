// The record of one ban, as the manager holds it and the ban database file
// lists it. Installed beside tavro.h, which includes it.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// One ban: the address text as recorded and the moment the ban began, in whole
// seconds since the epoch. Never changed while it is in the ban list.
struct _ban {
    std::string ip;
    std::int64_t start;
};

}  // namespace quorvel
