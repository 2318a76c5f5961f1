// Processes for the fleet's tests and benchmarks, without GoogleTest: a
// child with its output in a log, ended by its pid; a program run to its
// end; polling for a condition; and an HTTP GET from a local server.
#pragma once

#include "../scratch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// `text` without the time that the agent's run puts before each line,
// "2027-01-04T02:40:13.123Z ".
inline std::string without_times(const std::string& text)
{
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )",
                                  std::regex::multiline);
    return std::regex_replace(text, stamp, "");
}

// Whether `done` holds within `seconds`, asked every `poll`.
inline bool eventually(const std::function<bool()>& done, double seconds = 10,
                       std::chrono::microseconds poll = std::chrono::milliseconds(20))
{
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// A child process with its output appended to `log` and `env` over this
// process's environment, ended by its pid (SIGKILL when it is destroyed).
class process {
public:
    process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log)
    {
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0)
                envs.push_back(entry);
        }
        for (const auto& [k, v] : env)
            envs.push_back(k + "=" + v);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : envs)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // Everything the child needs is made before the fork: a threaded
        // parent's child may only make async-signal-safe calls.
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~process() { end(SIGKILL); }
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `sig` without waiting, as to many processes before waiting for
    // them all.
    void signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // Sends `sig` and waits; the exit status, or -1 after a signal.
    int end(int sig)
    {
        signal(sig);
        return wait();
    }
    int wait()
    {
        if (pid_ <= 0)
            return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// What a program printed and its exit status.
struct run_result {
    int status;
    std::string output;
};

// Runs `argv` to its end, its output kept in a file of `dir`.
inline run_result run(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const fs::path& dir)
{
    const fs::path log = dir / ("run-" + std::to_string(::getpid()) + ".out");
    fs::remove(log);
    process p(argv, env, log);
    const int status = p.wait();
    return {status, read_file(log)};
}

// The body of GET `path` from 127.0.0.1:`port`, or "" when there is none:
// HTTP/1.0, so that the server closes once it has answered.
inline std::string http_get(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") < reply.find("\r\n") &&
                   body != std::string::npos
               ? reply.substr(body + 4)
               : "";
}

}  // namespace testsupport
