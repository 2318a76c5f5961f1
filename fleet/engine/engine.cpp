// The engine connection's options and callbacks, and the connection itself.
#include "engine/engine.h"

#include "common/output.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvel::fleet {

namespace {

// Prints "engine: WORDS" as an error line; the same words again only after a
// minute, since a refused login, fetch or publish repeats with every retry.
void say_engine_error(const std::string& words)
{
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> printed;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = printed.find(words);
        if (it != printed.end() && now - it->second < std::chrono::minutes(1))
            return;
        printed[words] = now;
    }
    say_error("engine: " + words);
}

// Prints what the server said. A refused login is the server's words alone,
// as a new connection's attempt says them.
void on_error(natsConnection* nc, natsSubscription* /*sub*/, natsStatus err, void* /*closure*/)
{
    const char* noted = nullptr;
    natsConnection_GetLastError(nc, &noted);
    const std::string text = noted != nullptr ? without_source_positions(noted) : "";
    if (err == NATS_CONNECTION_AUTH_FAILED && !text.empty())
        say_engine_error(text);
    else
        say_engine_error(std::string(natsStatus_GetText(err)) +
                         (text.empty() ? std::string() : ": " + text));
}

// The connection's callbacks take no closure: the client library may call
// them on its own thread after the connection's owner is gone.
void on_disconnected(natsConnection* /*nc*/, void* /*closure*/)
{
    say("engine: disconnected");
}

// Without user info: the figure is printed too, and a URL given to the
// client with a password keeps it.
std::string connected_url(natsConnection* nc)
{
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    return without_user_info(url);
}

void on_connected(natsConnection* nc, void* /*closure*/)
{
    say("engine: connected to " + connected_url(nc));
}

std::uint64_t reconnects_of(natsConnection* nc)
{
    natsStatistics* raw = nullptr;
    if (natsStatistics_Create(&raw) != NATS_OK)
        return 0;
    const statistics_ptr stats(raw);
    std::uint64_t reconnects = 0;
    if (natsConnection_GetStats(nc, stats.get()) == NATS_OK)
        natsStatistics_GetCounts(stats.get(), nullptr, nullptr, nullptr, nullptr, &reconnects);
    return reconnects;
}

}  // namespace

options_ptr make_options(const config& cfg, const std::string& password, bool retry_in_background)
{
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK)
        throw std::runtime_error("cannot create the engine client's options");
    options_ptr opts(raw);
    std::vector<const char*> urls(cfg.servers.size());
    std::transform(cfg.servers.begin(), cfg.servers.end(), urls.begin(),
                   [](const std::string& u) { return u.c_str(); });
    natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
        s = natsOptions_SetUserInfo(opts.get(), cfg.user.c_str(), password.c_str());
    if (s == NATS_OK && !cfg.ca.empty())
        s = natsOptions_LoadCATrustedCertificates(opts.get(), cfg.ca.c_str());
    if (s == NATS_OK && !cfg.ca.empty())
        s = natsOptions_SetSecure(opts.get(), true);
    // The host's user may subscribe to replies under its own prefix only.
    const std::string inbox = "_INBOX_" + cfg.user;
    if (s == NATS_OK)
        s = natsOptions_SetCustomInboxPrefix(opts.get(), inbox.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(opts.get(), on_error, nullptr);
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts.get(), 2000);
    if (s == NATS_OK && retry_in_background) {
        s = natsOptions_SetMaxReconnect(opts.get(), -1);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectWait(opts.get(), reconnect_wait_ms);
        // A link that drops packets gives no error: two pings unanswered,
        // 5 s apart, count as a lost server, so the agent goes to another.
        if (s == NATS_OK)
            s = natsOptions_SetPingInterval(opts.get(), 5000);
        if (s == NATS_OK)
            s = natsOptions_SetMaxPingsOut(opts.get(), 2);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(opts.get(), on_connected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, nullptr);
    }
    if (s != NATS_OK)
        throw std::runtime_error("engine client options: " + status_text(s));
    return opts;
}

bool engine::session::connected() const
{
    return natsConnection_Status(conn.get()) == NATS_CONN_STATUS_CONNECTED;
}

engine::engine(const config& cfg, const std::string& password)
    : opts_(make_options(cfg, password, true))
{
}

engine::~engine()
{
    if (renewing_.joinable()) {
        pace_->stop();
        renewing_.join();
    }
}

// The first attempt, and each new connection, is made without the client's
// retry on a failed connect: that retry ends for good at a refused login or
// a failed handshake, and keeps no reason for it.
engine::outcome engine::attempt()
{
    natsConnection* nc = nullptr;
    const natsStatus s = natsConnection_Connect(&nc, opts_.get());
    connection_ptr conn(nc);
    if (s != NATS_OK) {
        // No server answering is what "not reachable yet" says.
        const std::string reason = status_text(s);
        if (s != NATS_NO_SERVER)
            say_engine_error(reason);
        const scoped_lock lock(mutex_);
        last_error_ = reason;
        return s == NATS_NO_SERVER ? outcome::unreachable : outcome::refused;
    }
    auto fresh = std::make_shared<session>();
    fresh->conn = std::move(conn);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = jetstream_wait_ms;
    jsCtx* j = nullptr;
    const natsStatus js_status = natsConnection_JetStream(&j, fresh->conn.get(), &jo);
    fresh->js.reset(j);
    if (js_status != NATS_OK) {
        const std::string reason = "JetStream context: " + status_text(js_status);
        say_engine_error(reason);
        const scoped_lock lock(mutex_);
        last_error_ = reason;
        return outcome::refused;
    }
    const std::string url = connected_url(fresh->conn.get());
    {
        const scoped_lock lock(mutex_);
        // A connection made while the agent stops is not kept.
        if (closed_)
            return outcome::unreachable;
        // A new connection in place of one given up is a reconnection too.
        if (session_)
            replaced_reconnects_ += reconnects_of(session_->conn.get()) + 1;
        session_ = std::move(fresh);
        last_error_.clear();
    }
    say("engine: connected to " + url);
    return outcome::connected;
}

void engine::connect(pacer& pace)
{
    pace_ = &pace;
    const outcome first = attempt();
    if (first != outcome::connected)
        say("engine: not reachable yet, retrying in the background");
    renewing_ = std::thread([this, &pace, first] { run(pace, first); });
}

// A refused attempt is made again after reconnect_wait_ms, then after twice
// as long each time, so that a wrong password fills no server's log; a
// server that does not answer at all is tried every reconnect_wait_ms, as
// it may come back mended. No client hears of a reload, so a mended
// configuration is found within refused_wait_max_ms.
void engine::run(pacer& pace, outcome first)
{
    int backoff_ms = reconnect_wait_ms;  // the wait after the next refusal
    const auto next_wait = [&](outcome o) {
        if (o != outcome::refused) {
            backoff_ms = reconnect_wait_ms;
            return reconnect_wait_ms;
        }
        const int wait_ms = backoff_ms;
        backoff_ms = std::min(2 * backoff_ms, refused_wait_max_ms);
        return wait_ms;
    };
    int wait_ms = next_wait(first);
    while (!pace.wait(wait_ms)) {
        const session_ptr on = current();
        if (on && natsConnection_Status(on->conn.get()) != NATS_CONN_STATUS_CLOSED)
            wait_ms = next_wait(outcome::connected);
        else
            wait_ms = next_wait(attempt());
    }
}

engine::session_ptr engine::current() const
{
    const scoped_lock lock(mutex_);
    return session_;
}

void engine::close()
{
    session_ptr on;
    {
        const scoped_lock lock(mutex_);
        closed_ = true;
        on = session_;
    }
    if (on)
        natsConnection_Close(on->conn.get());
}

bool engine::closed() const
{
    const scoped_lock lock(mutex_);
    return closed_;
}

bool engine::connected() const
{
    const session_ptr on = current();
    return on && on->connected();
}

std::uint64_t engine::reconnects() const
{
    std::uint64_t replaced = 0;
    session_ptr on;
    {
        const scoped_lock lock(mutex_);
        replaced = replaced_reconnects_;
        on = session_;
    }
    return replaced + (on ? reconnects_of(on->conn.get()) : 0);
}

engine::figures engine::snapshot() const
{
    const session_ptr on = current();
    figures f;
    f.connected = on && on->connected();
    if (f.connected)
        f.server = connected_url(on->conn.get());
    f.reconnects = reconnects();
    if (!f.connected) {
        const scoped_lock lock(mutex_);
        f.last_error = last_error_;
    }
    return f;
}

}  // namespace quorvel::fleet
