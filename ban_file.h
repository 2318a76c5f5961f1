// The ban database file: one "ADDRESS-START\n" line per record, read whole
// and replaced whole. Internal to the library, like exec.h.
#pragma once

#include "ban_record.h"
#include "unique_fd.h"

#include <string>
#include <vector>

namespace quorvel::ban_file {

// The records of the file at `path`, in file order. A missing file, and a
// path that names a directory, give none. Each line is split at its first
// "-"; a line without one is both address and time text, and the time text
// is read as std::stol reads it. Throws std::invalid_argument or
// std::out_of_range ("stol") for a time text that is no number, and
// std::runtime_error when an existing file cannot be opened or its reading
// stops part-way (out of memory on a huge line, a read error).
std::vector<_ban> read(const std::string& path);

// Replaces the file at `path` with `records`: a new file beside it, flushed
// to disk and renamed over it, so a crash at any moment leaves the old file
// or the new one. The new file keeps an existing file's permission bits, or
// gets 0666 less the umask. False when any step failed; the old file then
// stays as it was.
bool write(const std::string& path, const std::vector<_ban>& records);

// The same reading and replacing for a file of other lines, the fleet's own:
// the lines without their newlines (none for a missing file), and each line
// written with a newline. A line must hold no newline.
std::vector<std::string> read_lines(const std::string& path);
bool write_lines(const std::string& path, const std::vector<std::string>& lines);

// Holds the lock file "PATH.lock" beside the file for its life: an
// exclusive flock, which another manager of this process or of another one
// cannot take meanwhile, and which goes with a killed process. The file is
// the owner's alone (mode 0600); one left by another user, or open to
// others, is replaced. Removed when released. Where the directory is
// missing, nothing can be written there and no lock is taken. Throws
// std::runtime_error when another manager holds the lock,
// std::system_error when the lock file cannot be opened.
class lock {
public:
    explicit lock(const std::string& path);
    ~lock();
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

private:
    std::string path_;
    unique_fd fd_;  // none where no lock was taken
};

// Removes the temporary files "PATH.tmp.PID.N" that rewrites of processes
// killed mid-rewrite left beside `path`: regular files whose process no
// longer runs.
void remove_stale_temp_files(const std::string& path);

}  // namespace quorvel::ban_file
