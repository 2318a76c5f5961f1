// An instant stand-in for "sudo ufw ..." in the benchmarks: answers a deny
// with "Rule added" and a delete with "Rule deleted" (" (v6)" added for an
// address that holds a colon), as ufw does, and does nothing else. It uses
// the C library alone and is linked statically, so a call costs the shell and
// one exec with no dynamic loading. When TAVRO_BENCH_SUDO_LOG names a file,
// each call first appends "NANOSECONDS ARGS" to it (the realtime clock), for
// the fleet benchmark's delays.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv)
{
    // argv: ufw deny from ADDR to any | ufw delete deny from ADDR to any
    const bool deletion = argc > 2 && std::strcmp(argv[2], "delete") == 0;
    const int address_at = deletion ? 5 : 4;
    const char* address = argc > address_at ? argv[address_at] : "";
    if (const char* log = std::getenv("TAVRO_BENCH_SUDO_LOG")) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%lld %s %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                         deletion ? "delete" : "deny", address);
            std::fclose(f);
        }
    }

    char answer[32];
    const int length = std::snprintf(answer, sizeof answer, "%s%s\n",
                                     deletion ? "Rule deleted" : "Rule added",
                                     std::strchr(address, ':') ? " (v6)" : "");
    return ::write(1, answer, static_cast<std::size_t>(length)) == length ? 0 : 1;
}
