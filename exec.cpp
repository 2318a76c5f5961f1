#include "exec.h"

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
    pipe_stream stream(popen(command.c_str(), "r"));
    if (!stream)
        throw std::string("[ERROR] Cant pipe stream in execute command ");

    // fgets stops after a newline or 199 bytes; appending the buffer as a C
    // string drops a NUL byte and the rest of its chunk.
    char buffer[200];
    std::string result;
    while (std::fgets(buffer, sizeof buffer, stream.get()) != nullptr)
        result += buffer;
    return result;
}
