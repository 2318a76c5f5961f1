// The local socket's verbs as one table, looked up once a line, and the
// order they keep between the reading of a line and its turn.
#include "local/verbs.h"

#include "address.h"
#include "books/request_ids.h"
#include "local/answers.h"
#include "local/socket.h"

#include <algorithm>
#include <chrono>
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

// How long a request that the spool took first waits at its turn for the
// spool's ban of it, one firewall command.
constexpr std::chrono::seconds spool_wait(10);

// The field that gives a ban its request's id, after the address.
const std::string id_field = " id=";

// A ban published at its reading, at that moment on the server's clock,
// with its request's id ("" when none), and its result once the batch it
// went in has been applied.
struct published_ban {
    // Read through the shared pointers that hold it, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::string address;
    // cppcheck-suppress unusedStructMember
    std::int64_t announced_ns = 0;
    // cppcheck-suppress unusedStructMember
    std::string id;
    std::optional<agent::result> result;
};

// A request at its turn: the verb's operand and its request's id, if any,
// and its ban when that went out already, published at its reading.
struct call {
    const config& cfg;
    agent& member;
    request_ids& ids;
    const std::string& operand;
    const std::string& id;
    const std::function<agent::result()>& published;
};

// What a verb did: whether it was done, and the text for people.
struct reply {
    bool done;
    std::string text;
};

reply banned(agent::result r, const std::string& address, std::int64_t seconds_left)
{
    return {r == agent::result::banned || r == agent::result::lifted_since ||
                r == agent::result::already_banned,
            agent::answer(r, address, seconds_left)};
}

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
    // The operand may end with the request's id, " id=ID".
    bool with_id;
    // Blocks for what the verb does: a ban, one firewall command; a view,
    // the owners' locks a moment each.
    reply (*run)(const call& c);
};

reply ban(const call& c)
{
    // A published ban's id is done with its batch.
    const agent::result r = c.published ? c.published() : c.member.ban(c.operand);
    if (!c.id.empty() && !c.published)
        c.ids.done(c.id, r);
    return banned(r, c.operand, static_cast<std::int64_t>(c.cfg.minutes) * 60);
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
    {"ban", 1, on_read::publish, true, true, ban},
    {"lift", 1, on_read::hold, true, false, lift},
    {"list", 0, on_read::nothing, true, false, list},
    {"status", 0, on_read::nothing, true, false, status},
};

// The row of any line that is no verb above: the whole line is the address
// of a ban, as the first clients sent it, answered with the text alone. No
// address holds a blank or is a verb.
const verb bare_address{"", 1, on_read::publish, false, false, ban};

// A request line read against the table.
struct request {
    const verb* row;
    std::string operand;
    std::string id;  // "" when the line gives none
};

// `q` with the id that ends its operand taken off, if its verb takes one.
request with_id_apart(request q)
{
    const std::size_t at = q.operand.rfind(id_field);
    if (!q.row->with_id || at == std::string::npos ||
        !is_request_id(q.operand.substr(at + id_field.size())))
        return q;
    q.id = q.operand.substr(at + id_field.size());
    q.operand.erase(at);
    return q;
}

request look_up(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const bool alone = blank == std::string::npos;
    const auto* v = std::find_if(std::begin(verbs), std::end(verbs), [&](const verb& each) {
        return name == each.name && (each.operands == 1 || alone);
    });
    if (v == std::end(verbs))
        return {&bare_address, line, ""};
    return with_id_apart({v, alone ? "" : line.substr(blank + 1), ""});
}

std::string answer_line(const verb& row, const reply& r)
{
    return row.verdict ? (r.done ? "ok " : "failed ") + r.text : r.text;
}

// The socket's verbs over one agent, for the socket's thread, on which both
// a line's reading and its turn run.
class verbs_served {
public:
    verbs_served(const config& cfg, agent& a, request_ids& ids) : cfg_(cfg), agent_(a), ids_(ids)
    {
    }

    // What is done as soon as `line` is read, and the job that gives its
    // answer at its turn.
    answer_job take(const std::string& line)
    {
        const request q = look_up(line);
        // The spool took the same request first: its result is the answer.
        if (!q.id.empty() && !ids_.claim(q.id))
            return [this, q] {
                const std::optional<agent::result> r = ids_.result_of(q.id, spool_wait);
                return answer_line(*q.row, r ? banned(*r, q.operand, static_cast<std::int64_t>(cfg_.minutes) * 60)
                                             : reply{false, "not banned: the spool applies the "
                                                            "request " + q.id + " meanwhile"});
            };
        const std::string key = canonical_address(q.operand);
        std::shared_ptr<published_ban> out;
        if (q.row->read == on_read::hold) {
            ++lifts_waiting_[key];
        } else if (q.row->read == on_read::publish && lifts_waiting_.count(key) == 0) {
            // A ban that is refused waits for its turn whole, and so does one
            // behind a lift of its address, so that the lift does not cover it.
            if (const std::optional<std::int64_t> announced = agent_.announce(q.operand, now_s())) {
                out = std::make_shared<published_ban>(
                    published_ban{q.operand, *announced, q.id, std::nullopt});
                unapplied_.push_back(out);
            }
        }
        return [this, q, key, out] {
            const std::function<agent::result()> published = [this, &out] { return applied(*out); };
            const reply r =
                q.row->run({cfg_, agent_, ids_, q.operand, q.id, out ? published : no_ban});
            if (q.row->read == on_read::hold && --lifts_waiting_[key] == 0)
                lifts_waiting_.erase(key);
            return answer_line(*q.row, r);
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
        std::vector<agent::announced_ban> bans(batch.size());
        std::transform(batch.begin(), batch.end(), bans.begin(),
                       [](const std::shared_ptr<published_ban>& b) {
                           return agent::announced_ban{b->address, b->announced_ns};
                       });
        const std::vector<agent::result> results = agent_.ban_announced(bans);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->result = results[i];
            // Done now, so that the spool need not wait for the ban's turn.
            if (!batch[i]->id.empty())
                ids_.done(batch[i]->id, results[i]);
        }
        return ban.result.value_or(agent::result::not_banned);
    }

    const config& cfg_;
    agent& agent_;
    request_ids& ids_;
    const std::function<agent::result()> no_ban;
    // The lifts read and not yet done, by address (canonical_address).
    std::map<std::string, std::size_t> lifts_waiting_;
    // The bans published at their reading and not yet applied, in order.
    std::deque<std::shared_ptr<published_ban>> unapplied_;
};

}  // namespace

std::string ban_request(const std::string& address, const std::string& id)
{
    return "ban " + address + id_field + id;
}

void serve_socket(const config& cfg, agent& a, request_ids& ids, const std::atomic<bool>& stop)
{
    verbs_served served(cfg, a, ids);
    serve_lines(
        cfg.socket, [&](const std::string& line) { return served.take(line); }, stop);
}

}  // namespace quorvel::fleet
