// A client of the agent's local socket: one request line out, one answer
// line back. For tavro-fleet's own commands, and for the tests and
// benchmarks that talk to an agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet {

// Sends `request` and a newline to the socket at `socket_path`, and reads
// the answer up to its newline, which it gives without the newline; an
// answer longer than `limit` bytes is cut there. Nothing, with `error` set
// to one line, when no agent answers ("no agent answers on PATH: REASON"),
// the agent closed without an answer ("the agent on PATH gave no answer"),
// or, with a `wait`, the answer did not come within it ("the agent on PATH
// gave no answer within N s"). With a `wait`, returns within about it (the
// connection, the request and the answer together); without, blocks until
// the answer comes. Any thread.
std::optional<std::string> ask_agent(const std::string& socket_path, const std::string& request,
                                     std::string& error,
                                     std::optional<std::chrono::milliseconds> wait = std::nullopt,
                                     std::size_t limit = 1024);

// The same for several requests over one connection: sends them all, one
// line each, while it reads the answers, and hands each answer to
// `answered` as it comes, in the order of the requests. Returns how many
// were answered; fewer than all, with `error` set as ask_agent sets it, when
// the agent could not be reached, closed or, with a `wait`, did not give the
// next answer within it (each answer has the whole wait). Any thread.
std::size_t ask_agent_all(const std::string& socket_path, const std::vector<std::string>& requests,
                          const std::function<void(const std::string& answer)>& answered,
                          std::string& error,
                          std::optional<std::chrono::milliseconds> wait = std::nullopt,
                          std::size_t limit = 1024);

}  // namespace quorvel::fleet
