// The local socket: a Unix stream socket, mode 0660, that reads request
// lines and writes answer lines. It knows descriptors and lines only; what
// a line asks for is the handler's.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace quorvel::fleet {

// Gives the answer line (without its newline) for one request line.
using line_handler = std::function<std::string(const std::string& line)>;

// Serves the socket at `path` until `stop` is set: each whole line a client
// sends (an empty one is no request) goes to `handle`, and its answer back to
// the client. Clients are served in turn, one request each a turn; one that
// sends no request, or does not take an answer, for 2 s is let go. At most 64
// clients at once, and 8 of one uid but root's and the agent's own; one more
// is told so and let go. The socket has its mode from its bind, without a
// chmod by path. Throws std::runtime_error when the socket cannot be made.
void serve_lines(const std::string& path, const line_handler& handle,
                 const std::atomic<bool>& stop);

}  // namespace quorvel::fleet
