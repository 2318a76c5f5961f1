// An instant stand-in for "sudo ufw ..." in the benchmarks: answers a deny
// with "Rule added" and a delete with "Rule deleted" (" (v6)" added for an
// address that holds a colon), as ufw does, and does nothing else. It uses
// the C library alone and is linked statically, so a call costs the shell and
// one exec with no dynamic loading.
//
// When TAVRO_BENCH_FAKE_LOG names a file, each call appends one line
// "NANOSECONDS VERB ADDRESS" to it. The time is the monotonic clock read with
// a raw system call, so a clock faker cannot change it, and the benchmark
// (which is not faked) reads the same clock.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    // argv: ufw deny from ADDR to any | ufw delete deny from ADDR to any
    const bool deletion = argc > 2 && std::strcmp(argv[2], "delete") == 0;
    const int address_at = deletion ? 5 : 4;
    const char* address = argc > address_at ? argv[address_at] : "";

    if (const char* log = std::getenv("TAVRO_BENCH_FAKE_LOG")) {
        timespec now{};
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
        char line[512];
        const int length = std::snprintf(line, sizeof line, "%lld %s %s\n",
                                         static_cast<long long>(now.tv_sec) * 1000000000LL +
                                             now.tv_nsec,
                                         deletion ? "delete" : "deny", address);
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0 && length > 0) {
            // One write with O_APPEND: lines of concurrent calls do not mix.
            const ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(length));
            (void)ignored;
        }
        if (fd >= 0)
            ::close(fd);
    }

    char answer[32];
    const int length = std::snprintf(answer, sizeof answer, "%s%s\n",
                                     deletion ? "Rule deleted" : "Rule added",
                                     std::strchr(address, ':') ? " (v6)" : "");
    return ::write(1, answer, static_cast<std::size_t>(length)) == length ? 0 : 1;
}
