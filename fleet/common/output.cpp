// Whole output lines from any thread, without a URL's user info.
#include "common/output.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace quorvel::fleet {

namespace {
std::mutex output_mutex;
std::atomic<bool> stamping{false};

// "2027-01-04T02:40:13.123Z ", the calendar clock in UTC.
std::string time_stamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(ms));
    return text;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string without_user_info(const std::string& text)
{
    const std::string mark = "://";
    std::size_t at = text.find(mark);
    // Most lines hold no URL: one search, and the text as it is.
    if (at == std::string::npos)
        return text;
    std::string out;
    std::size_t copied = 0;
    while (at != std::string::npos) {
        const std::size_t from = at + mark.size();
        const std::size_t next = text.find(mark, from);
        const std::size_t stop = next == std::string::npos ? text.size() : next;
        std::size_t end = from;
        while (end < stop && !is_blank(text[end]))
            ++end;
        std::size_t last_at = std::string::npos;
        for (std::size_t i = from; i < end; ++i)
            if (text[i] == '@')
                last_at = i;
        if (last_at != std::string::npos && last_at > from) {
            out.append(text, copied, from - copied);
            out += "***";
            copied = last_at;
        }
        at = next;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string quoted(const std::string& text)
{
    constexpr std::size_t shown = 64;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out += text.size() > shown ? "\"..." : "\"";
    return out;
}

void stamp_lines(bool on) { stamping = on; }

bool output_is_journal()
{
    // Read once, at the run's start, before any thread that could set one.
    const char* stream = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
    struct stat st {};
    if (stream == nullptr || ::fstat(1, &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    return std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) == 2 &&
           dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

void say(const std::string& line)
{
    const std::string whole = (stamping ? time_stamp() : std::string()) + without_user_info(line) + "\n";
    const std::lock_guard<std::mutex> lock(output_mutex);
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}

void say_error(const std::string& line) { say("[ERROR] " + line); }

}  // namespace quorvel::fleet
