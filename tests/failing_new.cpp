// A shim to preload into a host: every C++ allocation made off the main
// thread fails with std::bad_alloc for the first TAVRO_FAIL_NEW_SECONDS
// seconds after the process starts (on its clock, so an accelerated one
// counts). The sweeper's thread then runs out of memory for a while, as on a
// host under memory pressure.
//
//   LD_PRELOAD=libtavro-failing-new.so TAVRO_FAIL_NEW_SECONDS=70 HOST...
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

namespace {

std::time_t fail_until = 0;

// Takes itself out of LD_PRELOAD, so that the commands the host starts (the
// shell, the fake sudo) run without it: only the host runs short of memory.
void leave_preload_list()
{
    const char* list = std::getenv("LD_PRELOAD");
    if (list == nullptr)
        return;
    // Entries are separated by colons or blanks.
    std::string rest, entry;
    for (const char* p = list;; ++p) {
        if (*p != '\0' && *p != ':' && *p != ' ') {
            entry += *p;
            continue;
        }
        if (!entry.empty() && entry.find("tavro-failing-new") == std::string::npos)
            rest += (rest.empty() ? "" : ":") + entry;
        entry.clear();
        if (*p == '\0')
            break;
    }
    setenv("LD_PRELOAD", rest.c_str(), 1);
}

__attribute__((constructor)) void start()
{
    const char* seconds = std::getenv("TAVRO_FAIL_NEW_SECONDS");
    if (seconds != nullptr)
        fail_until = std::time(nullptr) + std::atol(seconds);
    leave_preload_list();
}

bool failing()
{
    return fail_until != 0 && ::syscall(SYS_gettid) != ::getpid() &&
           std::time(nullptr) < fail_until;
}

void* allocate(std::size_t size)
{
    if (failing())
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
