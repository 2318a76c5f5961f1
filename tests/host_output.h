// What the tests' host programs print, parsed: the timed lines of
// tests/host.cpp and the demonstration, the host's dumps of the database
// file, and the fake firewall's deletions with their times.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// One line of a program's output, split into words; the last is a time.
struct Event {
    std::vector<std::string> words;
    long time() const { return std::stol(words.back()); }
};

inline std::vector<Event> events_of(const std::string& output)
{
    std::vector<Event> events;
    for (const std::string& line : lines_of(output)) {
        std::istringstream in(line);
        Event e;
        for (std::string w; in >> w;)
            e.words.push_back(w);
        if (!e.words.empty())
            events.push_back(e);
    }
    return events;
}

// The time of the first event whose first word is `first_word`; a failure
// when there is none.
inline long time_of(const std::vector<Event>& events, const std::string& first_word)
{
    for (const Event& e : events)
        if (e.words[0] == first_word)
            return e.time();
    ADD_FAILURE() << "no " << first_word << " event";
    return 0;
}

// Deletion times by address, from the fake firewall's time-stamped log
// ("TIME ufw delete deny from ADDR to any").
inline std::multimap<std::string, long> deletions(const FakeFirewall& fw)
{
    std::multimap<std::string, long> out;
    for (const std::string& line : fw.timed_commands()) {
        std::istringstream in(line);
        std::string time, ufw, verb, deny, from, address, to, any, more;
        in >> time >> ufw >> verb >> deny >> from >> address >> to >> any;
        if (in && !(in >> more) && verb == "delete")
            out.emplace(address, std::stol(time));
    }
    return out;
}

// One "dump" step of tests/host.cpp: the time of the dump and what the
// database file held, line by line.
struct Dump {
    long time;
    std::vector<std::string> lines;
};

// The dumps in a host's output, in order. The host prints "dump TIME", the
// file's lines and "end".
inline std::vector<Dump> dumps_of(const std::string& output)
{
    std::vector<Dump> dumps;
    bool inside = false;
    for (const std::string& line : lines_of(output)) {
        if (inside && line == "end")
            inside = false;
        else if (inside)
            dumps.back().lines.push_back(line);
        else if (line.rfind("dump ", 0) == 0) {
            dumps.push_back({std::stol(line.substr(5)), {}});
            inside = true;
        }
    }
    return dumps;
}

}  // namespace testsupport
