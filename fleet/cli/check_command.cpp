// tavro-fleet check: reads the configuration file and what the start reads,
// without the engine.
#include "cli/cli.h"

#include "agent/start_checks.h"
#include "common/output.h"
#include "tavro_fleet.h"

namespace quorvel::fleet::cli {

int check_file(const invocation& call)
{
    // All that can be tried without the engine.
    const config cfg = read_config(call.config);
    read_password(cfg);
    check_start(cfg);
    say(call.config + ": fine (the engine was not asked)");
    return done;
}

}  // namespace quorvel::fleet::cli
