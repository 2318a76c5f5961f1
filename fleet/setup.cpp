// tavro-fleet setup: the stream and a host's durable consumer, made or
// updated with an admin's credentials.
#include "engine.h"
#include "output.h"

#include <algorithm>

namespace quorvel::fleet {

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
// The consumer's ack wait: a message delivered to an agent that died before
// acking it goes to the next fetch after this.
constexpr std::int64_t ack_wait_s = 10;

}  // namespace

bool setup(const config& cfg, const std::string& password)
{
    options_ptr opts = make_options(cfg, password, false);
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts.get());
    const connection_ptr conn(nc);
    if (s != NATS_OK) {
        say_error("setup: cannot connect: " + status_text(s));
        return false;
    }
    jsCtx* j = nullptr;
    s = natsConnection_JetStream(&j, conn.get(), nullptr);
    const jetstream_ptr js(j);
    if (s != NATS_OK) {
        say_error("setup: JetStream context: " + status_text(s));
        return false;
    }

    const std::int64_t max_age = static_cast<std::int64_t>(cfg.minutes) * 60 * ns_per_s;
    const char* subjects[] = {stream_subjects().c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg.stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.MaxAge = max_age;
    sc.Duplicates = std::min<std::int64_t>(max_age, 120 * ns_per_s);
    // Room for a payload over the agents' own limit, which they refuse.
    sc.MaxMsgSize = 1024;
    sc.Replicas = cfg.replicas;
    jsStreamInfo* si = nullptr;
    auto code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js.get(), &sc, nullptr, &code);
    stream_info_ptr added(si);
    const char* done = "created";
    if (s != NATS_OK && code == JSStreamNameExistErr) {
        si = nullptr;
        s = js_UpdateStream(&si, js.get(), &sc, nullptr, &code);
        added.reset(si);
        done = "updated";
    }
    if (s != NATS_OK) {
        say_error("setup: stream " + cfg.stream + ": " + status_text(s, code));
        return false;
    }
    say("setup: stream " + cfg.stream + " " + done + " (" + stream_subjects() + ", MaxAge " +
        std::to_string(cfg.minutes) + " min)");

    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg.host.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    cc.FilterSubject = stream_subjects().c_str();
    cc.AckWait = ack_wait_s * ns_per_s;
    cc.MaxAckPending = 1024;
    cc.Replicas = cfg.replicas;
    jsConsumerInfo* ci = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js.get(), cfg.stream.c_str(), &cc, nullptr, &code);
    consumer_info_ptr consumer(ci);
    done = "created";
    if (s != NATS_OK) {
        ci = nullptr;
        code = static_cast<jsErrCode>(0);
        s = js_UpdateConsumer(&ci, js.get(), cfg.stream.c_str(), &cc, nullptr, &code);
        consumer.reset(ci);
        done = "updated";
    }
    if (s != NATS_OK) {
        say_error("setup: consumer " + cfg.host + ": " + status_text(s, code));
        return false;
    }
    say("setup: consumer " + cfg.host + " on " + cfg.stream + " " + done);
    return true;
}

}  // namespace quorvel::fleet
