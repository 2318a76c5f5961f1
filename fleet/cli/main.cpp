// tavro-fleet: runs one fleet member on a host, asks the running member for
// bans, lifts and views, sets up the stream and a host's consumer, or checks
// a configuration. The command line is read against the command table of
// cli.h (cli.cpp), which runs the command's function: run_command.cpp,
// ban_command.cpp, lift_command.cpp, setup_command.cpp, check_command.cpp,
// list_command.cpp, status_command.cpp.
//
//   tavro-fleet run --config FILE
//   tavro-fleet ban ADDRESS...|- --config FILE [--wait SECONDS]
//   tavro-fleet lift ADDRESS --config FILE [--operator FILE] [--wait SECONDS]
//   tavro-fleet setup --config FILE [--resize]
//   tavro-fleet check --config FILE
//   tavro-fleet list --config FILE [--fleet] [--json]
//   tavro-fleet status --config FILE [--json]
//
// Exit status (cli::status): 0 done (for ban: every address was banned), 1
// not done (refused or failed), 2 a bad command line, configuration or file
// that the start reads, 3 (ban) no agent answered within the wait (10 s
// unless --wait says), and the bans are kept in the spool for the agent
// (spool.h).
#include "cli/cli.h"

#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    return quorvel::fleet::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
