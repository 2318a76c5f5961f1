#include "nft_set.h"

#include "address.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

// 1 when the build found libnftables (CMakeLists.txt).
#ifndef TAVRO_HAVE_NFTABLES
#define TAVRO_HAVE_NFTABLES 0
#endif
#if TAVRO_HAVE_NFTABLES
#include <nftables/libnftables.h>
#endif

namespace quorvel {

bool nft_available() noexcept
{
    return TAVRO_HAVE_NFTABLES != 0;
}

namespace nft_text {

namespace {

// "VERB element inet tavro SET { a timeout T, b timeout T }": the elements
// `texts` of one set, each with the timeout `fixed` when that is given, else
// with its own of `timeouts` when those are given, else with none.
std::string element_command(const char* verb, const char* set,
                            const std::vector<const std::string*>& texts,
                            const std::vector<const std::string*>& timeouts,
                            const char* fixed = nullptr)
{
    std::string out = verb;
    out += " element ";
    out += table;
    out += ' ';
    out += set;
    out += " { ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += *texts[i];
        if (fixed != nullptr) {
            out += " timeout ";
            out += fixed;
        } else if (!timeouts.empty()) {
            out += " timeout ";
            out += *timeouts[i];
        }
    }
    out += " }\n";
    return out;
}

}  // namespace

std::string setup()
{
    const std::string t = table;
    return "add table " + t + "\n" +
           "add set " + t + " " + set4 + " { type ipv4_addr; flags timeout; }\n" +
           "add set " + t + " " + set6 + " { type ipv6_addr; flags timeout; }\n" +
           // After conntrack, before the filter chains at 0 (iptables-nft's,
           // ufw's): see nft_set.h.
           "add chain " + t + " " + chain +
           " { type filter hook input priority -10; policy accept; }\n" +
           "flush chain " + t + " " + chain + "\n" +
           "add rule " + t + " " + chain + " ip saddr @" + set4 + " counter drop\n" +
           "add rule " + t + " " + chain + " ip6 saddr @" + set6 + " counter drop\n";
}

std::optional<std::string> duration(std::chrono::milliseconds timeout)
{
    if (timeout < std::chrono::milliseconds{1} || timeout > max_timeout)
        return std::nullopt;
    std::int64_t left = timeout.count();
    static constexpr std::pair<std::int64_t, const char*> units[] = {
        {86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}, {1, "ms"}};
    std::string out;
    for (const auto& [size, name] : units) {
        if (left >= size) {
            out += std::to_string(left / size);
            out += name;
            left %= size;
        }
    }
    return out;
}

std::optional<std::chrono::milliseconds> parse_duration(const std::string& text)
{
    static constexpr std::int64_t limit = INT64_MAX / 86'400'000;
    std::int64_t total = 0;
    std::size_t i = 0;
    if (text.empty())
        return std::nullopt;
    while (i < text.size()) {
        std::int64_t n = 0;
        const std::size_t digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            if (n > limit)
                return std::nullopt;
            n = n * 10 + (text[i] - '0');
            ++i;
        }
        if (i == digits || i == text.size() || n > limit)
            return std::nullopt;
        std::int64_t unit = 0;
        if (text.compare(i, 2, "ms") == 0) {
            unit = 1;
            i += 2;
        } else {
            switch (text[i]) {
            case 'd': unit = 86'400'000; break;
            case 'h': unit = 3'600'000; break;
            case 'm': unit = 60'000; break;
            case 's': unit = 1'000; break;
            default: return std::nullopt;
            }
            ++i;
        }
        if (n * unit > INT64_MAX - total)
            return std::nullopt;
        total += n * unit;
    }
    return std::chrono::milliseconds{total};
}

bool batch::add(const std::string& address, std::chrono::milliseconds timeout)
{
    const auto parsed = parse_address(address);
    auto written = duration(timeout);
    if (!parsed || !written)
        return false;
    put({parsed->family == AF_INET6, address_text(*parsed), std::move(*written)});
    return true;
}

bool batch::remove(const std::string& address)
{
    const auto parsed = parse_address(address);
    if (!parsed)
        return false;
    put({parsed->family == AF_INET6, address_text(*parsed), {}});
    return true;
}

void batch::put(element e)
{
    // IPv4 and IPv6 texts never look alike, so the text alone is the key.
    const auto [at, fresh] = index_.try_emplace(e.text, elements_.size());
    if (fresh)
        elements_.push_back(std::move(e));
    else
        elements_[at->second] = std::move(e);
}

std::string batch::text() const
{
    std::string out;
    for (const bool ipv6 : {false, true}) {
        const char* set = ipv6 ? set6 : set4;
        // Every element of the set; those to be in force, with their timeouts.
        std::vector<const std::string*> all;
        std::vector<const std::string*> kept;
        std::vector<const std::string*> kept_timeouts;
        for (const element& e : elements_) {
            if (e.ipv6 != ipv6)
                continue;
            all.push_back(&e.text);
            if (!e.timeout.empty()) {
                kept.push_back(&e.text);
                kept_timeouts.push_back(&e.timeout);
            }
        }
        if (all.empty())
            continue;
        // Each element is there (an existing one as it was, or for one
        // second), then none is, then those to be in force are, each with
        // its own timeout: all in the one transaction, which the kernel
        // applies whole or not at all.
        out += element_command("add", set, all, {}, "1s");
        out += element_command("delete", set, all, {});
        if (!kept.empty())
            out += element_command("add", set, kept, kept_timeouts);
    }
    return out;
}

std::optional<std::vector<nft_element>> parse_listing(const std::string& text)
{
    std::vector<nft_element> out;
    static const std::string opening = "elements = {";
    std::size_t at = 0;
    while ((at = text.find(opening, at)) != std::string::npos) {
        at += opening.size();
        const std::size_t closing = text.find('}', at);
        if (closing == std::string::npos)
            return std::nullopt;
        std::istringstream elements(text.substr(at, closing - at));
        at = closing + 1;
        std::string item;
        while (std::getline(elements, item, ',')) {
            std::istringstream words(item);
            std::string address;
            if (!(words >> address) || !parse_address(address))
                return std::nullopt;
            nft_element e{address, {}, {}};
            std::string word;
            std::string value;
            while (words >> word) {
                if (!(words >> value))
                    return std::nullopt;
                const auto length = parse_duration(value);
                if (!length)
                    return std::nullopt;
                if (word == "timeout")
                    e.timeout = *length;
                else if (word == "expires")
                    e.expires = *length;
                else
                    return std::nullopt;
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace nft_text

namespace {

// What one run of commands gave: whether it succeeded, and what nft printed
// to its output and its error buffers.
struct answer {
    bool ok = false;
    std::string output;
    std::string error;
};

// The first line of nft's error text without its place in the buffer
// ("<cmdline>:2:34-44: "): "Error: Could not process rule: ...".
std::string condensed(const std::string& error)
{
    std::string line = error.substr(0, error.find('\n'));
    const std::size_t at = line.find("Error: ");
    if (at != std::string::npos)
        line.erase(0, at);
    return line.empty() ? "nft failed and said nothing" : line;
}

}  // namespace

#if TAVRO_HAVE_NFTABLES

struct nft_set::context {
    struct free_context {
        void operator()(nft_ctx* ctx) const noexcept { nft_ctx_free(ctx); }
    };

    // Guards every context of the process and its buffers: libnftables
    // does not say that its contexts may be used from several threads at
    // once, so the calls of every nft_set take turns.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    std::unique_ptr<nft_ctx, free_context> ctx;  // guarded by mutex()

    context() : ctx(nft_ctx_new(NFT_CTX_DEFAULT))
    {
        if (!ctx)
            throw std::runtime_error("nftables: nft_ctx_new failed");
        // Output and errors go to the context's buffers, not to the
        // process's streams; include files are never read.
        nft_ctx_clear_include_paths(ctx.get());
        if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0)
            throw std::runtime_error("nftables: cannot buffer nft's output");
    }

    // Runs `commands` as one transaction. Each read of a buffer empties it
    // for the next run.
    answer run(const std::string& commands)
    {
        const std::lock_guard<std::mutex> lock(mutex());
        answer a;
        a.ok = nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) == 0;
        const char* output = nft_ctx_get_output_buffer(ctx.get());
        const char* error = nft_ctx_get_error_buffer(ctx.get());
        a.output = output != nullptr ? output : "";
        a.error = error != nullptr ? error : "";
        return a;
    }
};

#else  // no libnftables: there is no context to be had.

struct nft_set::context {
    context()
    {
        throw std::runtime_error(
            "nftables: this build has no libnftables (Debian: libnftables-dev)");
    }
    static answer run(const std::string& /*commands*/) { return {}; }
};

#endif

nft_set::nft_set() : context_(std::make_unique<context>())
{
    const answer a = context_->run(nft_text::setup());
    if (!a.ok)
        throw std::runtime_error("nftables: cannot set up table " + std::string(nft_text::table) +
                                 ": " + condensed(a.error));
}

void nft_set::run_batch(std::vector<nft_outcome>& outcomes,
                        const std::function<void(nft_text::batch&, std::size_t)>& build)
{
    nft_text::batch whole;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].result != nft_result::refused)
            build(whole, i);
    }
    if (whole.empty())
        return;
    const std::string commands = whole.text();
    answer a = context_->run(commands);
    if (!a.ok) {
        // The table may have gone (a flush of the ruleset): put it back, and
        // try the batch once more.
        if (context_->run(nft_text::setup()).ok)
            a = context_->run(commands);
    }
    if (a.ok) {
        std::replace_if(
            outcomes.begin(), outcomes.end(),
            [](const nft_outcome& o) { return o.result != nft_result::refused; },
            nft_outcome{nft_result::done, {}});
        return;
    }
    // The kernel says no more than that the transaction failed: try each
    // address alone to learn which ones it refuses.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].result == nft_result::refused)
            continue;
        nft_text::batch one;
        build(one, i);
        const answer b = context_->run(one.text());
        outcomes[i] = b.ok ? nft_outcome{nft_result::done, {}}
                           : nft_outcome{nft_result::failed, condensed(b.error)};
    }
}

std::vector<nft_outcome> nft_set::add(const std::vector<nft_ban>& bans)
{
    std::vector<nft_outcome> outcomes(bans.size());
    for (std::size_t i = 0; i < bans.size(); ++i) {
        if (!parse_address(bans[i].address))
            outcomes[i] = {nft_result::refused, "not an address literal"};
        else if (!nft_text::duration(bans[i].timeout))
            outcomes[i] = {nft_result::refused, "timeout not between 1 ms and 100 years"};
    }
    run_batch(outcomes, [&bans](nft_text::batch& b, std::size_t i) {
        b.add(bans[i].address, bans[i].timeout);
    });
    return outcomes;
}

std::vector<nft_outcome> nft_set::remove(const std::vector<std::string>& addresses)
{
    std::vector<nft_outcome> outcomes(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!parse_address(addresses[i]))
            outcomes[i] = {nft_result::refused, "not an address literal"};
    }
    run_batch(outcomes, [&addresses](nft_text::batch& b, std::size_t i) {
        b.remove(addresses[i]);
    });
    return outcomes;
}

std::vector<nft_outcome> nft_set::change(const std::vector<nft_change>& changes)
{
    std::vector<nft_outcome> outcomes(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!parse_address(changes[i].address))
            outcomes[i] = {nft_result::refused, "not an address literal"};
        else if (changes[i].timeout && !nft_text::duration(*changes[i].timeout))
            outcomes[i] = {nft_result::refused, "timeout not between 1 ms and 100 years"};
    }
    run_batch(outcomes, [&changes](nft_text::batch& b, std::size_t i) {
        if (changes[i].timeout)
            b.add(changes[i].address, *changes[i].timeout);
        else
            b.remove(changes[i].address);
    });
    return outcomes;
}

std::optional<std::vector<nft_element>> nft_set::list(std::string* error)
{
    // The table's listing, whose only elements are those of its two sets
    // (nft 1.0.6 fails a second "list set" in one buffer: its cache holds
    // the first set only).
    const answer a = context_->run("list table " + std::string(nft_text::table) + "\n");
    if (!a.ok) {
        if (error != nullptr)
            *error = condensed(a.error);
        return std::nullopt;
    }
    auto elements = nft_text::parse_listing(a.output);
    if (!elements && error != nullptr)
        *error = "nftables: an unexpected listing: " + a.output;
    return elements;
}

nft_set::~nft_set() = default;

}  // namespace quorvel
