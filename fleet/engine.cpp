// The engine connection's options and callbacks, and the connection itself.
#include "engine.h"

#include "output.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvel::fleet {

namespace {

// Prints what the server said; the same line again only after a minute, since
// a refused fetch or publish repeats with every retry.
void on_error(natsConnection* nc, natsSubscription* /*sub*/, natsStatus err, void* /*closure*/)
{
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> printed;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    const std::string line =
        "engine: " + std::string(natsStatus_GetText(err)) +
        (text != nullptr && *text != '\0' ? std::string(": ") + text : std::string());
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = printed.find(line);
        if (it != printed.end() && now - it->second < std::chrono::minutes(1))
            return;
        printed[line] = now;
    }
    say_error(line);
}

// The connection's callbacks take no closure: the client library may call
// them on its own thread after the connection's owner is gone.
void on_disconnected(natsConnection* /*nc*/, void* /*closure*/)
{
    say("engine: disconnected");
}

std::string connected_url(natsConnection* nc)
{
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    return url;
}

void on_connected(natsConnection* nc, void* /*closure*/)
{
    say("engine: connected to " + connected_url(nc));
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
            s = natsOptions_SetReconnectWait(opts.get(), 500);
        // A link that drops packets gives no error: two pings unanswered,
        // 5 s apart, count as a lost server, so the agent goes to another.
        if (s == NATS_OK)
            s = natsOptions_SetPingInterval(opts.get(), 5000);
        if (s == NATS_OK)
            s = natsOptions_SetMaxPingsOut(opts.get(), 2);
        if (s == NATS_OK)
            s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, on_connected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(opts.get(), on_connected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, nullptr);
    }
    if (s != NATS_OK)
        throw std::runtime_error("engine client options: " + status_text(s));
    return opts;
}

engine::engine(const config& cfg, const std::string& password)
    : opts_(make_options(cfg, password, true))
{
}

void engine::connect()
{
    natsConnection* nc = nullptr;
    const natsStatus s = natsConnection_Connect(&nc, opts_.get());
    conn_.reset(nc);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)
        throw std::runtime_error("engine connection: " + status_text(s));
    if (s == NATS_NOT_YET_CONNECTED)
        say("engine: not reachable yet, retrying in the background");
    else
        on_connected(conn_.get(), nullptr);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = jetstream_wait_ms;
    jsCtx* j = nullptr;
    const natsStatus js_status = natsConnection_JetStream(&j, conn_.get(), &jo);
    js_.reset(j);
    if (js_status != NATS_OK)
        throw std::runtime_error("JetStream context: " + status_text(js_status));
}

void engine::close()
{
    if (conn_)
        natsConnection_Close(conn_.get());
}

bool engine::closed() const
{
    return natsConnection_Status(conn_.get()) == NATS_CONN_STATUS_CLOSED;
}

bool engine::connected() const
{
    return natsConnection_Status(conn_.get()) == NATS_CONN_STATUS_CONNECTED;
}

std::uint64_t engine::reconnects() const
{
    natsStatistics* raw = nullptr;
    if (natsStatistics_Create(&raw) != NATS_OK)
        return 0;
    const statistics_ptr stats(raw);
    std::uint64_t reconnects = 0;
    if (natsConnection_GetStats(conn_.get(), stats.get()) == NATS_OK)
        natsStatistics_GetCounts(stats.get(), nullptr, nullptr, nullptr, nullptr, &reconnects);
    return reconnects;
}

engine::figures engine::snapshot() const
{
    figures f;
    f.connected = connected();
    if (f.connected)
        f.server = connected_url(conn_.get());
    f.reconnects = reconnects();
    return f;
}

}  // namespace quorvel::fleet
