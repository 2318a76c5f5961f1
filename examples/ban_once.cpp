// A host program in miniature: bans the address given on its command line,
// with the ban database file given after it, and ends, which lifts the ban.
#include "tavro.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: ban-once ADDRESS DATABASE-FILE\n";
        return 2;
    }
    try {
        // Bans last 30 minutes. The file keeps them across a crash or restart;
        // leaving this block lifts every ban still in force.
        quorvel::tavro bans(30, argv[2]);
        if (!bans.ban(argv[1])) {
            std::cerr << "not banned: no address, or the firewall or the file failed\n";
            return 1;
        }
        std::cout << "banned " << argv[1] << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Construction fails on a database file that is malformed, cannot
        // be opened or is held by another manager, or a thread that cannot
        // start; nothing was banned then.
        std::cerr << "cannot start the ban manager: " << e.what() << "\n";
        return 1;
    }
}
