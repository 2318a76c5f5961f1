// The shell command runner: popen, a read loop that survives signals, and
// pclose on every way out.
#include "exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

// Closes the stream and waits for the command, on every way out of exec,
// also when growing the result throws. The exit status is not needed.
struct pipe_closer {
    void operator()(std::FILE* stream) const noexcept { pclose(stream); }
};
using pipe_stream = std::unique_ptr<std::FILE, pipe_closer>;

}  // namespace

// The interface takes the command line by value.
std::string exec(std::string command)  // NOLINT(performance-unnecessary-value-param)
{
    pipe_stream stream(popen(command.c_str(), "re"));
    if (!stream)
        throw std::string("[ERROR] Cant pipe stream in execute command ");

    // The output is read as fgets with a 200-byte buffer would cut it: in
    // chunks that end after a newline, after 199 bytes, or at the end, each
    // kept up to its first NUL byte. It is read from the pipe directly, since
    // fgets drops what it has read of a line when a signal handled without
    // SA_RESTART cuts the next read short (EINTR); here such a read is simply
    // made again. Any other read error ends the reading as the end does.
    static const std::size_t chunk_limit = 199;
    const int fd = fileno(stream.get());
    char buffer[4096];
    std::string result;
    std::size_t in_chunk = 0;
    bool past_nul = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            past_nul = past_nul || c == '\0';
            if (!past_nul)
                result += c;
            if (c == '\n' || ++in_chunk == chunk_limit) {
                in_chunk = 0;
                past_nul = false;
            }
        }
    }
    return result;
}
