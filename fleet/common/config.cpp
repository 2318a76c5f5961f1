// The agent's configuration file: "key = value" lines and "#" comments, read
// strictly (unknown keys, repeated keys and bad values are refused with the
// file and the line), and the password file, which must be the owner's alone.
#include "common/config.h"


#include "common/output.h"
#include "unique_fd.h"
#include "wire/fleet_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <fstream>
#include <map>
#include <set>

namespace quorvel::fleet {

namespace {

std::string trim(const std::string& s)
{
    const char* blanks = " \t\r";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> words(const std::string& value)
{
    std::vector<std::string> out;
    std::string word;
    for (const char c : value + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

bool parse_positive(const std::string& text, unsigned int max, unsigned int& out)
{
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max)
        return false;
    out = static_cast<unsigned int>(v);
    return true;
}

// "IPV4:PORT" or "[IPV6]:PORT", an address literal and a port from 1 to
// 65535, as the metrics' server binds it.
bool is_listen_address(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    unsigned int port = 0;
    return quorvel::is_address(host) && bracketed == (host.find(':') != std::string::npos) &&
           parse_positive(text.substr(colon + 1), 65535, port);
}

// JetStream replicates in odd numbers, up to 5.
bool parse_replicas(const std::string& text, unsigned int& out)
{
    return (text == "1" || text == "3" || text == "5") && parse_positive(text, 5, out);
}

bool parse_minutes_or_off(const std::string& text, unsigned int& out)
{
    if (text == "0") {
        out = 0;
        return true;
    }
    return parse_positive(text, 1440, out);
}

bool is_stream_name(const std::string& text)
{
    // A stream name may not hold blanks, '.', '*', '>', path separators.
    if (text.empty() || text.size() > 64)
        return false;
    return is_host_name(text);
}

bool is_server_url(const std::string& url)
{
    const bool scheme = url.rfind("nats://", 0) == 0 || url.rfind("tls://", 0) == 0;
    if (!scheme || url.size() > 512)
        return false;
    const std::string rest = url.substr(url.find("://") + 3);
    // user:password@ in a URL would put a secret in the file; the password
    // file is for that.
    return !rest.empty() && rest.find('@') == std::string::npos &&
           rest.find_first_of(" \t") == std::string::npos;
}

// Which keys a file must give.
enum class needs { agent, setup, engine_only };

// Reads the file, requiring the keys that `need` says.
config read_config_file(const std::string& path, needs need)
{
    std::ifstream in(path);
    if (!in)
        throw config_error(path + ": cannot read the file: " + std::generic_category().message(errno));
    config cfg;
    cfg.file = path;
    std::set<std::string> seen;
    int number = 0;
    const auto fail = [&](const std::string& what) {
        throw config_error(path + ":" + std::to_string(number) + ": " + what);
    };
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            fail("not a \"key = value\" line");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (value.empty())
            fail("no value for " + key);
        if (key != "allow" && !seen.insert(key).second)
            fail(key + " is given twice");
        if (key == "host") {
            if (!is_host_name(value))
                fail("host must be 1 to 64 letters, digits, '-' or '_'");
            cfg.host = value;
        } else if (key == "servers") {
            for (const std::string& url : words(value)) {
                if (!is_server_url(url))
                    fail("not a nats:// or tls:// server URL without user info: " + without_user_info(url));
                cfg.servers.push_back(url);
            }
        } else if (key == "user") {
            if (!is_host_name(value))
                fail("user must be letters, digits, '-' or '_'");
            cfg.user = value;
        } else if (key == "password_file") {
            cfg.password_file = value;
        } else if (key == "ca") {
            cfg.ca = value;
        } else if (key == "stream") {
            if (!is_stream_name(value))
                fail("stream must be letters, digits, '-' or '_'");
            cfg.stream = value;
        } else if (key == "minutes") {
            // A year: far beyond any ban, and MaxAge in nanoseconds fits.
            if (!parse_positive(value, 525600, cfg.minutes))
                fail("minutes must be a whole number from 1 to 525600");
        } else if (key == "database") {
            cfg.database = value;
        } else if (key == "socket") {
            // sun_path holds 107 bytes and a NUL.
            if (value.size() > 107)
                fail("socket path longer than 107 bytes");
            cfg.socket = value;
        } else if (key == "allow") {
            for (const std::string& entry : words(value))
                if (!cfg.allow.add(entry))
                    fail("not an address or CIDR prefix: " + entry);
        } else if (key == "rate") {
            if (!parse_positive(value, 1000000, cfg.rate))
                fail("rate must be a whole number from 1 to 1000000");
        } else if (key == "replicas") {
            if (!parse_replicas(value, cfg.replicas))
                fail("replicas must be 1, 3 or 5");
        } else if (key == "keep_per_host") {
            if (!parse_positive(value, 100000000, cfg.keep_per_host))
                fail("keep_per_host must be a whole number from 1 to 100000000");
        } else if (key == "reconcile") {
            if (!parse_minutes_or_off(value, cfg.reconcile))
                fail("reconcile must be a whole number of minutes from 0 (never) to 1440");
        } else if (key == "metrics") {
            if (!is_listen_address(value))
                fail("metrics must be ADDRESS:PORT (an IPv6 address in brackets), the port from 1 "
                     "to 65535");
            cfg.metrics = value;
        } else if (key == "firewall") {
            if (value == name_of(firewall_path::ufw))
                cfg.firewall = firewall_path::ufw;
            else if (value == name_of(firewall_path::nftables))
                cfg.firewall = firewall_path::nftables;
            else
                fail("firewall must be ufw or nftables");
        } else {
            fail("unknown key: " + key);
        }
    }
    const bool for_setup = need != needs::agent;
    const bool for_engine = need == needs::engine_only;
    const std::pair<const char*, bool> required[] = {
        {"host", !cfg.host.empty() || for_engine},
        {"servers", !cfg.servers.empty()},
        {"user", !cfg.user.empty()},
        {"password_file", !cfg.password_file.empty()},
        {"minutes", cfg.minutes != 0 || for_engine},
        {"database", !cfg.database.empty() || for_setup},
        {"socket", !cfg.socket.empty() || for_setup},
    };
    for (const auto& [key, given] : required)
        if (!given)
            throw config_error(path + ": " + key + " is missing");
    const auto tls = std::find_if(cfg.servers.begin(), cfg.servers.end(), [](const std::string& u) {
        return u.rfind("tls://", 0) == 0;
    });
    if (tls != cfg.servers.end() && cfg.ca.empty())
        throw config_error(path + ": ca is missing, and " + tls->c_str() + " needs it");
    return cfg;
}

}  // namespace

const char* name_of(firewall_path path)
{
    return path == firewall_path::nftables ? "nftables" : "ufw";
}

std::size_t batch_limit(firewall_path path)
{
    return path == firewall_path::nftables ? 1024 : 1;
}

config read_config(const std::string& path) { return read_config_file(path, needs::agent); }

config read_setup_config(const std::string& path) { return read_config_file(path, needs::setup); }

config read_operator_config(const std::string& path)
{
    return read_config_file(path, needs::engine_only);
}

std::string read_password(const config& cfg)
{
    const std::string& path = cfg.password_file;
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw config_error(cfg.file + ": password_file " + path + ": " + std::generic_category().message(errno));
    struct stat st {};
    const bool stat_ok = ::fstat(fd.get(), &st) == 0;
    std::string text;
    if (stat_ok && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size < 4096) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 && text.size() < sizeof buf)
            text.append(buf, static_cast<std::size_t>(n));
    }
    if (!stat_ok || !S_ISREG(st.st_mode))
        throw config_error(cfg.file + ": password_file " + path + " is not a regular file");
    if ((st.st_mode & 077) != 0)
        throw config_error(cfg.file + ": password_file " + path +
                           " may be read or written by others than its owner (chmod 600 it)");
    std::string password = text.substr(0, text.find('\n'));
    if (password.empty() || password.size() > 1024)
        throw config_error(cfg.file + ": password_file " + path + " holds no password line");
    return password;
}

}  // namespace quorvel::fleet
