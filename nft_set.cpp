#include "nft_set.h"

#include "address.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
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
