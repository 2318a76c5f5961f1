// Demonstration driver: bans ten pseudo-random IPv4 addresses thirty seconds
// apart with a one-minute ban length and the database file "tavro.db" in the
// working directory, then lifts what is left by destroying the manager.
// It changes the firewall of the machine it runs on.
#include "tavro.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

// Four draws of the unseeded rand, joined in reverse order of drawing: the
// first value drawn is the last octet. Only the main thread draws, and the
// unseeded sequence is what the driver is meant to ban.
// NOLINTBEGIN(concurrency-mt-unsafe)
std::string generateRandomIP()
{
    const int first = std::rand() % 256;
    const int second = std::rand() % 256;
    const int third = std::rand() % 256;
    const int fourth = std::rand() % 256;
    // NOLINTEND(concurrency-mt-unsafe)
    return std::to_string(fourth) + "." + std::to_string(third) + "." +
           std::to_string(second) + "." + std::to_string(first);
}

int main()
{
    bool constructed = false;
    try {
        const unsigned int minutes = 1;
        quorvel::tavro manager(minutes, std::string("tavro.db"));
        constructed = true;
        for (std::uint32_t i = 0; i <= 9; ++i) {
            const std::string ip = generateRandomIP();
            std::cout << ("Ban " + ip + "\n") << std::flush;  // one write: the sweeper prints too
            manager.ban(ip);
            sleep(30);  // NOLINT(concurrency-mt-unsafe): glibc's sleep is a nanosleep
        }
        return 0;
    } catch (const std::exception& e) {
        // A conversion error can only come from reading the database file.
        const bool bad_file = !constructed &&
                              (dynamic_cast<const std::invalid_argument*>(&e) ||
                               dynamic_cast<const std::out_of_range*>(&e));
        const char* what_failed =
            bad_file      ? "Malformed line in the ban database file tavro.db: "
            : constructed ? "Ban failed: "
                          : "Cannot start the ban manager: ";
        std::cout << (std::string("[ERROR] ") + what_failed + e.what() + " \n") << std::flush;
    } catch (...) {
        std::cout << (std::string("[ERROR] ") +
                      (constructed ? "Ban failed" : "Cannot start the ban manager") + " \n")
                  << std::flush;
    }
    return 1;
}
