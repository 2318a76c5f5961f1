// tavro-fleet list and status: the views of views.h on the command line.
#include "cli/cli.h"

#include "tavro_fleet.h"
#include "local/views.h"

#include <string>

namespace quorvel::fleet::cli {

int list_bans(const invocation& call)
{
    const config cfg = read_config(call.config);
    const bool as_json = call.has("--json");
    // The agent's own list needs no password; the stream's does.
    if (call.has("--fleet"))
        return fleet_list_command(cfg, read_password(cfg), as_json);
    return list_command(cfg, as_json);
}

int show_status(const invocation& call)
{
    return status_command(read_config(call.config), call.has("--json"));
}

}  // namespace quorvel::fleet::cli
