// A host for the kill test: bans fresh addresses one after the other as fast
// as the firewall answers, with a ban length of 0 minutes so that every sweep
// lifts whatever is there, until the test kills the process. On a clock that
// runs some thousand times faster, the sweeps lift about as fast as it bans.
//
//   tavro-kill-host DB CONFIRMED TAG [lift] [nftables]
//
// With "lift" it also bans every even address a second time and lifts each
// address once the next one is banned, so that kills come in lifts too, as
// their delete runs and between that and the rewrite. With "nftables" the
// manager takes the nftables path, with a ban length of 1 minute, so that
// elements outlive the host and the next host's reload puts them back.
//
// The line "constructed" goes to the file CONFIRMED once the manager is
// constructed. Each address whose `ban` returned true is appended to it,
// one write(2) of one whole line, after `ban` has returned. A SIGKILL cannot
// undo a write that has returned (the data is in the kernel), so the file
// lists every ban that the host saw confirmed, at most one ban short. No
// fsync: the test kills processes, not the machine.
//
// Addresses are 2001:db8:TAG::N in hexadecimal, so runs with different TAGs
// never share one. The host stops after a fixed number of bans, so one that
// nobody kills still ends.
#include "tavro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    bool lifts = false;
    bool nftables = false;
    for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        lifts = lifts || flag == "lift";
        nftables = nftables || flag == "nftables";
        if (flag != "lift" && flag != "nftables")
            argc = 0;
    }
    if (argc < 4) {
        std::cerr << "usage: tavro-kill-host DB CONFIRMED TAG [lift] [nftables]\n";
        return 2;
    }
    const unsigned long tag = std::stoul(argv[3]);
    const int confirmed = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (confirmed < 0 || tag > 0xffff) {
        std::cerr << "tavro-kill-host: bad arguments\n";
        return 2;
    }

    quorvel::tavro manager(nftables ? 1 : 0, argv[1],
                           nftables ? quorvel::firewall_path::nftables
                                    : quorvel::firewall_path::ufw);
    // Tells the test that construction, and with it the removal of earlier
    // hosts' temporary files, is over.
    if (::write(confirmed, "constructed\n", 12) != 12)
        return 3;
    std::string previous;
    for (unsigned n = 1; n <= 20000; ++n) {
        char line[64];
        const int length = std::snprintf(line, sizeof line, "2001:db8:%lx::%x\n", tag, n);
        const std::string address(line, static_cast<std::size_t>(length - 1));
        if (manager.ban(address) && ::write(confirmed, line, static_cast<std::size_t>(length)) != length)
            return 3;
        if (!lifts)
            continue;
        if (n % 2 == 0)
            manager.ban(address);
        if (!previous.empty())
            manager.lift(previous);
        previous = address;
    }
    return 0;
}
