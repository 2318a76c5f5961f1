// Test support: a private temporary directory per test, and a fake `sudo` put
// first on PATH that records each command line and prints a chosen answer.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A unique directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/tavro-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The fake answers "Rule added" to a deny and "Rule deleted" to a delete, with
// " (v6)" for an address that holds a colon, as ufw does. A file
// answer-deny or answer-delete in its directory replaces that answer for
// every address; answer-deny-ADDR or answer-delete-ADDR for one address.
// Every call appends "EPOCH ARGS" to timed-log and "ARGS" to log; a file
// delay holds seconds to wait before answering. When a file "watch" names a
// file, every call first appends "== ARGS" and that file's contents to
// "watched", so a test sees what the file held while the command ran.
inline const char* fake_sudo_script = R"SH(#!/bin/sh
dir=$(dirname "$0")
# A call that starts while another runs is written to "overlaps".
overlap=
mkdir "$dir/busy" 2>/dev/null || overlap=1
[ -z "$overlap" ] || printf '%s\n' "$*" >> "$dir/overlaps"
printf '%s\n' "$*" >> "$dir/log"
printf '%s %s\n' "$(date +%s)" "$*" >> "$dir/timed-log"
if [ -f "$dir/watch" ]; then
  { printf '== %s\n' "$*"; cat "$(cat "$dir/watch")" 2>/dev/null; } >> "$dir/watched"
fi
if [ "$2" = delete ]; then verb=delete; addr=$5; else verb=deny; addr=$4; fi
if [ -f "$dir/delay" ]; then sleep "$(cat "$dir/delay")"; fi
if [ -f "$dir/answer-$verb-$addr" ]; then cat "$dir/answer-$verb-$addr"
elif [ -f "$dir/answer-$verb" ]; then cat "$dir/answer-$verb"
else
  case "$verb" in deny) text="Rule added";; delete) text="Rule deleted";; esac
  case "$addr" in *:*) text="$text (v6)";; esac
  printf '%s\n' "$text"
fi
[ -n "$overlap" ] || rmdir "$dir/busy"
)SH";

class FakeFirewall {
public:
    FakeFirewall() : bin_(dir_.path() / "bin")
    {
        fs::create_directory(bin_);
        write_file(bin_ / "sudo", fake_sudo_script);
        fs::permissions(bin_ / "sudo", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec);
        const char* old_path = std::getenv("PATH");
        saved_path_ = old_path ? old_path : "/usr/bin:/bin";
        setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    }
    ~FakeFirewall() { setenv("PATH", saved_path_.c_str(), 1); }
    FakeFirewall(const FakeFirewall&) = delete;
    FakeFirewall& operator=(const FakeFirewall&) = delete;

    // A directory of the test's own, for database files and the like.
    const fs::path& dir() const { return dir_.path(); }
    fs::path db() const { return dir_.path() / "bans.db"; }

    void answer(const std::string& verb, const std::string& text)
    {
        write_file(bin_ / ("answer-" + verb), text);
    }
    void answer_for(const std::string& verb, const std::string& addr, const std::string& text)
    {
        write_file(bin_ / ("answer-" + verb + "-" + addr), text);
    }
    void delay(const std::string& seconds) { write_file(bin_ / "delay", seconds); }
    // Each command from now on records what `file` holds while it runs.
    void watch(const fs::path& file) { write_file(bin_ / "watch", file.string()); }
    std::string watched() const { return read_file(bin_ / "watched"); }
    // Command lines that started while another command was running.
    std::vector<std::string> overlaps() const { return lines_of(read_file(bin_ / "overlaps")); }

    // The command lines run so far, "ufw deny from ..." without "sudo ".
    std::vector<std::string> commands() const { return lines_of(read_file(bin_ / "log")); }
    std::vector<std::string> timed_commands() const
    {
        return lines_of(read_file(bin_ / "timed-log"));
    }
    void clear_log() const
    {
        std::error_code ignored;
        fs::remove(bin_ / "log", ignored);
        fs::remove(bin_ / "timed-log", ignored);
    }

private:
    TempDir dir_;
    fs::path bin_;
    std::string saved_path_;
};

// The faketime wrapper names its semaphore and shared memory after its own
// process id and leaves them behind when it is killed; a later wrapper that
// gets the same id then refuses to start. Files of ids that no process holds
// any more are garbage, so remove them.
inline void remove_stale_faketime_files()
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ignored)) {
        const std::string name = entry.path().filename().string();
        std::string pid;
        for (const char* prefix : {"faketime_shm_", "sem.faketime_sem_"})
            if (name.rfind(prefix, 0) == 0)
                pid = name.substr(std::strlen(prefix));
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!fs::exists("/proc/" + pid))
            fs::remove(entry.path(), ignored);
    }
}

inline std::string deny(const std::string& addr) { return "ufw deny from " + addr + " to any"; }
inline std::string deletion(const std::string& addr)
{
    return "ufw delete deny from " + addr + " to any";
}

}  // namespace testsupport
