// The local socket's verbs as one table, looked up once a line, and the
// order they keep between the reading of a line and its turn.
#include "local/verbs.h"

#include "address.h"
#include "local/answers.h"
#include "local/socket.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet {

namespace {

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A ban published at its reading, and its result once the batch it went
// in has been applied.
struct published_ban {
    // Read through the shared pointers that hold it, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::string address;
    std::optional<agent::result> result;
};

// A request at its turn: the verb's operand, and its ban when that went out
// already, published at its reading.
struct call {
    const config& cfg;
    agent& member;
    const std::string& operand;
    const std::function<agent::result()>& published;
};

// What a verb did: whether it was done, and the text for people.
struct reply {
    bool done;
    std::string text;
};

// What a verb's line sets going as soon as it is read; the rest of the
// request waits for its turn.
enum class on_read {
    nothing,  // the whole request at its turn
    publish,  // a ban: published now, unless a lift of its address waits
    hold,     // a lift: bans of its address read while it waits are published at their turn
};

struct verb {
    const char* name;
    // 0: the verb alone on its line; 1: the rest of the line after the first
    // blank, empty when there is none.
    std::size_t operands;
    on_read read;
    // The answer starts with "ok " or "failed "; otherwise it is the text
    // alone.
    bool verdict;
    // Blocks for what the verb does: a ban, one firewall command; a view,
    // the owners' locks a moment each.
    reply (*run)(const call& c);
};

reply ban(const call& c)
{
    const agent::result r = c.published ? c.published() : c.member.ban(c.operand);
    return {r == agent::result::banned, agent::answer(r, c.operand)};
}

reply lift(const call& c)
{
    const agent::lift_report r = c.member.lift(c.operand);
    const bool done =
        r.result == agent::lift_result::lifted || r.result == agent::lift_result::not_held;
    return {done, agent::answer(r, c.operand)};
}

reply list(const call& c) { return {true, list_answer(c.member.holdings(), now_s())}; }

reply status(const call& c)
{
    return {true, status_answer(c.cfg, c.member.snapshot(), c.member.holdings(), now_s())};
}

const verb verbs[] = {
    {"ban", 1, on_read::publish, true, ban},
    {"lift", 1, on_read::hold, true, lift},
    {"list", 0, on_read::nothing, true, list},
    {"status", 0, on_read::nothing, true, status},
};

// The row of any line that is no verb above: the whole line is the address
// of a ban, as the first clients sent it, answered with the text alone. No
// address holds a blank or is a verb.
const verb bare_address{"", 1, on_read::publish, false, ban};

// A request line read against the table.
struct request {
    const verb* row;
    std::string operand;
};

request look_up(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const bool alone = blank == std::string::npos;
    const auto* v = std::find_if(std::begin(verbs), std::end(verbs), [&](const verb& each) {
        return name == each.name && (each.operands == 1 || alone);
    });
    if (v == std::end(verbs))
        return {&bare_address, line};
    return {v, alone ? "" : line.substr(blank + 1)};
}

// The socket's verbs over one agent, for the socket's thread, on which both
// a line's reading and its turn run.
class verbs_served {
public:
    verbs_served(const config& cfg, agent& a) : cfg_(cfg), agent_(a) {}

    // What is done as soon as `line` is read, and the job that gives its
    // answer at its turn.
    answer_job take(const std::string& line)
    {
        const request q = look_up(line);
        const std::string key = canonical_address(q.operand);
        std::shared_ptr<published_ban> out;
        if (q.row->read == on_read::hold) {
            ++lifts_waiting_[key];
        } else if (q.row->read == on_read::publish && lifts_waiting_.count(key) == 0 &&
                   agent_.announce(q.operand, now_s())) {
            // A ban that is refused waits for its turn whole, and so does one
            // behind a lift of its address, so that the lift does not cover it.
            out = std::make_shared<published_ban>(published_ban{q.operand, std::nullopt});
            unapplied_.push_back(out);
        }
        return [this, q, key, out] {
            const std::function<agent::result()> published = [this, &out] { return applied(*out); };
            const reply r = q.row->run({cfg_, agent_, q.operand, out ? published : no_ban});
            if (q.row->read == on_read::hold && --lifts_waiting_[key] == 0)
                lifts_waiting_.erase(key);
            return q.row->verdict ? (r.done ? "ok " : "failed ") + r.text : r.text;
        };
    }

private:
    // The result of a published ban: at its turn, unless an earlier batch
    // took it, it goes to the agent in one batch with the bans published
    // before and after it that wait, in the order they were read, up to
    // the agent's batch_limit (on the ufw path it goes alone, as at every
    // turn); the others of the batch find theirs at their turns.
    agent::result applied(published_ban& ban)
    {
        if (ban.result)
            return *ban.result;
        const std::size_t limit = agent_.batch_limit();
        std::vector<std::shared_ptr<published_ban>> batch;
        std::deque<std::shared_ptr<published_ban>> left;
        for (std::shared_ptr<published_ban>& waiting : unapplied_) {
            const bool own = waiting.get() == &ban;
            if (own || batch.size() + 1 < limit)
                batch.push_back(std::move(waiting));
            else
                left.push_back(std::move(waiting));
        }
        unapplied_ = std::move(left);
        std::vector<std::string> addresses(batch.size());
        std::transform(batch.begin(), batch.end(), addresses.begin(),
                       [](const std::shared_ptr<published_ban>& b) { return b->address; });
        const std::vector<agent::result> results = agent_.ban_announced(addresses);
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i]->result = results[i];
        return ban.result.value_or(agent::result::not_banned);
    }

    const config& cfg_;
    agent& agent_;
    const std::function<agent::result()> no_ban;
    // The lifts read and not yet done, by address (canonical_address).
    std::map<std::string, std::size_t> lifts_waiting_;
    // The bans published at their reading and not yet applied, in order.
    std::deque<std::shared_ptr<published_ban>> unapplied_;
};

}  // namespace

void serve_socket(const config& cfg, agent& a, const std::atomic<bool>& stop)
{
    verbs_served served(cfg, a);
    serve_lines(
        cfg.socket, [&](const std::string& line) { return served.take(line); }, stop);
}

}  // namespace quorvel::fleet
