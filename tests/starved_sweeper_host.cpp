// A host whose sweeper thread runs out of memory: every allocation of 16 MiB
// or more made off the main thread fails once the manager is constructed.
// The database file holds a record with a huge address, so every sweep fails
// copying it. The sweeper must report each failed sweep and go on, the
// manager's destruction must still lift every other ban and rewrite the
// file, and the process must end normally.
//
//   tavro-starved-sweeper-host DB   (run it on an accelerated clock)
#include "tavro.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <thread>

namespace {
std::atomic<bool> starve{false};
std::thread::id main_thread;
constexpr std::size_t huge = 16u << 20;
}  // namespace

void* operator new(std::size_t size)
{
    if (size >= huge && starve && std::this_thread::get_id() != main_thread)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    main_thread = std::this_thread::get_id();
    {
        std::ofstream out(argv[1], std::ios::trunc);
        out << "203.0.113.1-0\n" << std::string(huge, '7') << "-0\n203.0.113.2-0\n";
    }
    {
        const unsigned int minutes = 0;
        quorvel::tavro manager(minutes, argv[1]);
        starve = true;
        sleep(90);  // the first sweep lifts 203.0.113.1, then fails
        std::cout << "destroying" << std::endl;
    }
    std::cout << "destroyed" << std::endl;
    return 0;
}
