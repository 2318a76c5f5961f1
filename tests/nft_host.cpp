// The host program of the nftables tests and benchmark: opens the library's
// table (nft_set, which makes it when missing), runs one step and reports
// on standard output.
//
//   tavro-nft-host add MS ADDR...      one batch: each address for MS ms
//   tavro-nft-host remove ADDR...      one batch of removals
//   tavro-nft-host many add|remove N MS
//                                      one batch of N addresses, 198.18.0.1
//                                      on (198.18.0.0/15, N up to 131,070),
//                                      MS as for add
//   tavro-nft-host list                the elements in force
//   tavro-nft-host --hold STEP...      the same, but after opening the table
//                                      prints "opened" and reads a line from
//                                      standard input first, so that a test
//                                      can change the table in between
//
// add and remove print "ADDR done", "ADDR refused: WHY" or "ADDR failed:
// WHY" for each address (many prints only the counts: "done N refused N
// failed N"), then "took SECONDS", the batch's time on the monotonic clock.
// list prints "ADDR TIMEOUT_MS EXPIRES_MS" per element. Exit status: 0 when
// every address was done, 1 otherwise, 2 for a usage error, 3 when the
// table could not be opened or listed (the message on standard error).
#include "nft_set.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

int usage()
{
    std::cerr << "usage: tavro-nft-host add MS ADDR... | remove ADDR... |"
                 " many add|remove N MS | list\n";
    return 2;
}

// The Nth address of 198.18.0.0/15, from 1, skipping those ending in .0
// and .255.
std::string benchmark_address(unsigned n)
{
    const unsigned host = n - 1;
    const unsigned third = host / 254;
    const unsigned fourth = host % 254 + 1;
    return "198." + std::to_string(18 + third / 256) + "." + std::to_string(third % 256) + "." +
           std::to_string(fourth);
}

const char* name_of(quorvel::nft_result r)
{
    switch (r) {
    case quorvel::nft_result::done: return "done";
    case quorvel::nft_result::refused: return "refused";
    case quorvel::nft_result::failed: return "failed";
    }
    return "?";
}

// Prints the outcomes (each, or only the counts) and the time; the status.
int report(const std::vector<std::string>& addresses,
           const std::vector<quorvel::nft_outcome>& outcomes, double seconds, bool each)
{
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ++counts[static_cast<int>(outcomes[i].result)];
        if (each) {
            std::cout << addresses[i] << ' ' << name_of(outcomes[i].result);
            if (!outcomes[i].message.empty())
                std::cout << ": " << outcomes[i].message;
            std::cout << '\n';
        }
    }
    if (!each)
        std::cout << "done " << counts[0] << " refused " << counts[1] << " failed " << counts[2]
                  << '\n';
    std::printf("took %.6f\n", seconds);
    return counts[0] == outcomes.size() ? 0 : 1;
}

int run(std::vector<std::string> args)
{
    const bool hold = !args.empty() && args[0] == "--hold";
    if (hold)
        args.erase(args.begin());
    if (args.empty())
        return usage();
    const std::string& verb = args[0];
    std::vector<std::string> addresses;
    milliseconds timeout{0};
    bool each = true;
    bool adding = verb == "add";
    if (verb == "add" && args.size() >= 3) {
        timeout = milliseconds{std::stoll(args[1])};
        addresses.assign(args.begin() + 2, args.end());
    } else if (verb == "remove" && args.size() >= 2) {
        addresses.assign(args.begin() + 1, args.end());
    } else if (verb == "many" && args.size() == 4 && (args[1] == "add" || args[1] == "remove")) {
        adding = args[1] == "add";
        const unsigned long n = std::stoul(args[2]);
        if (n > 131'070)
            return usage();
        timeout = milliseconds{std::stoll(args[3])};
        for (unsigned i = 1; i <= n; ++i)
            addresses.push_back(benchmark_address(i));
        each = false;
    } else if (verb != "list" || args.size() != 1) {
        return usage();
    }

    quorvel::nft_set table;
    if (hold) {
        std::cout << "opened" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    if (verb == "list") {
        std::string error;
        const auto elements = table.list(&error);
        if (!elements) {
            std::cerr << error << '\n';
            return 3;
        }
        for (const auto& e : *elements)
            std::cout << e.address << ' ' << e.timeout.count() << ' ' << e.expires.count() << '\n';
        return 0;
    }
    std::vector<quorvel::nft_ban> bans(addresses.size());
    std::transform(addresses.begin(), addresses.end(), bans.begin(),
                   [timeout](const std::string& a) { return quorvel::nft_ban{a, timeout}; });
    const auto start = std::chrono::steady_clock::now();
    const auto outcomes = adding ? table.add(bans) : table.remove(addresses);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return report(addresses, outcomes, took.count(), each);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::out_of_range&) {
        return usage();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 3;
    }
}
