// tavro-fleet setup: makes or updates the stream and this host's durable
// consumer, with the admin's user (engine/setup.h).
#include "cli/cli.h"

#include "common/config.h"
#include "common/output.h"
#include "engine/setup.h"
#include "tavro_fleet.h"

#include <exception>
#include <string>

namespace quorvel::fleet::cli {

int setup_stream(const invocation& call)
{
    const config cfg = read_setup_config(call.config);
    const std::string password = read_password(cfg);
    try {
        return setup(cfg, password, call.has("--resize")) ? done : not_done;
    } catch (const std::exception& e) {
        say_error(std::string("setup: ") + e.what());
        return not_done;
    }
}

}  // namespace quorvel::fleet::cli
