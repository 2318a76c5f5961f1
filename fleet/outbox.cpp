// The outbox store, until the core's ban-file functions are available to the
// fleet: the same format, a file replaced whole through a synced rename.
#include "outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::fleet::outbox {

// A missing file means no records, but one bad line fails the whole read, so a damaged file is not
// taken for a shorter one. A blank line counts as bad.
std::vector<_ban> read(const std::string& path)
{
    std::vector<_ban> out;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT)
            return out;
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    for (std::string line; std::getline(in, line);) {
        // The last dash divides the record: "A-500" gives address A and start 500. A doubled dash
        // leaves one on the address, which is_address then refuses.
        const std::size_t dash = line.rfind('-');
        std::int64_t start = 0;
        const char* first = line.data() + (dash == std::string::npos ? 0 : dash + 1);
        const char* last = line.data() + line.size();
        const auto [end, ec] = std::from_chars(first, last, start);
        if (dash == std::string::npos || first == last || ec != std::errc() || end != last ||
            !is_address(line.substr(0, dash)))
            throw std::runtime_error(path + ": not an ADDRESS-START record: " + line);
        out.push_back({line.substr(0, dash), start});
    }
    if (in.bad())
        throw std::runtime_error("reading " + path + " failed");
    return out;
}

// The temporary name is fixed, so one path must have one writer at a time. No records give an
// empty file, which reads back as none.
bool write(const std::string& path, const std::vector<_ban>& records)
{
    std::string text;
    for (const _ban& r : records)
        text += r.ip + "-" + std::to_string(r.start) + "\n";
    const std::string temp = path + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "we");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Each call stands before `&& ok` so that it runs even after a failure; otherwise the file
    // could stay open. The flush precedes fsync, which covers only what has reached the kernel.
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // The slash is kept, so a file directly under the root gives "/" and not an empty name.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    // The rename itself lasts through a crash only once its directory is synced. By now the new
    // file is in place, even if this returns false.
    const bool synced = ::fsync(dfd) == 0;
    ::close(dfd);
    return synced;
}

}  // namespace quorvel::fleet::outbox
