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

namespace {

std::time_t fail_until = 0;

__attribute__((constructor)) void start()
{
    const char* seconds = std::getenv("TAVRO_FAIL_NEW_SECONDS");
    if (seconds != nullptr)
        fail_until = std::time(nullptr) + std::atol(seconds);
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
