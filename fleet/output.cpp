// Whole output lines from any thread.
#include "output.h"

#include <iostream>
#include <mutex>

namespace quorvel::fleet {

namespace {
std::mutex output_mutex;
}

void say(const std::string& line)
{
    const std::string whole = line + "\n";
    const std::lock_guard<std::mutex> lock(output_mutex);
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}

// Goes through say, so errors share its masking, its lock and standard output.
void say_error(const std::string& line) { say("[ERROR] " + line); }

}  // namespace quorvel::fleet
