// The local socket: a Unix stream socket, mode 0660, that reads request
// lines and writes answer lines. It knows descriptors, lines and jobs only;
// what a line asks for is its taker's (local/verbs.h for the agent's).
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace quorvel::fleet {

// Gives the answer line (without its newline) for one request line.
using line_handler = std::function<std::string(const std::string& line)>;
// What is left of a request once it was read: run at its turn, it gives the
// answer line.
using answer_job = std::function<std::string()>;
// Takes one request line as soon as it is read and gives the job that
// answers it at its turn; what it does meanwhile is its own.
using line_taker = std::function<answer_job(const std::string& line)>;

// Serves the socket at `path` until `stop` is set: each whole line a client
// sends (an empty one is no request) goes to `take` as it is read, and the
// answer of its job back to the client at its turn. A client's lines are
// read ahead of their turns, up to 1024 not yet answered. Clients are served
// in turn, one request each a turn; one that sends no request, or does not
// take an answer, for 2 s is let go, and the requests it sent are still
// served, unanswered. At most 64 clients at once: with every slot taken,
// the client idle longest (no request waiting, no answer owed), whatever its
// uid, gives its slot up to a new one, and when none is idle new ones wait
// in the listener's queue. At most 8 of one uid but root's and the agent's
// own; one more is told so and let go. A client let go for the number of
// clients is told so in a line that is_busy_refusal knows. The socket has
// its mode from its bind, without a chmod by path. Throws
// std::runtime_error when the socket cannot be made.
void serve_lines(const std::string& path, const line_taker& take, const std::atomic<bool>& stop);
// The same with the whole of each request done at its turn by `handle`.
void serve_lines(const std::string& path, const line_handler& handle,
                 const std::atomic<bool>& stop);

// Whether `answer` is the socket's own refusal of a client for the number of
// clients it serves: nothing the client sent on that connection since its
// last answer was taken, and it may try again. Any thread.
bool is_busy_refusal(const std::string& answer);

}  // namespace quorvel::fleet
