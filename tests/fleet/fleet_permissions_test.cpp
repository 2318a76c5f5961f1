// The server's permissions as the example configurations give them, and
// setup, against a real nats-server: a host's credentials publish on its own
// subject only, cannot delete or purge the stream, create no consumer and
// read the stream by sequence; setup says what it did and changes the
// fleet's ban length only when asked.
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace fleettest;

std::string now_text() { return std::to_string(std::time(nullptr)); }

// A wait of one second, for requests that a host's permissions refuse.
jsOptions short_wait_options()
{
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = 1000;
    return o;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class Fleet : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

// A host's credentials publish on its own subject only and cannot delete or
// purge the stream; the refusal is printed, by the agent too.
TEST_F(Fleet, HostCredentialsCannotPublishForAnotherHostNorDeleteOrPurge)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    {
        client a(net.port(), "a", net["a"].password, "_INBOX_a");
        EXPECT_NE(a.publish("tavro.bans.b", "192.0.2.40 " + now_text() + " 0"), NATS_OK);
        jsOptions short_wait = short_wait_options();
        EXPECT_NE(js_PurgeStream(a.js(), "TAVRO_BANS", &short_wait, nullptr), NATS_OK);
        EXPECT_NE(js_DeleteStream(a.js(), "TAVRO_BANS", &short_wait, nullptr), NATS_OK);
        // Nor create or update it, as setup would.
        const char* subjects[] = {"tavro.bans.>"};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = "TAVRO_BANS";
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        EXPECT_NE(js_AddStream(nullptr, a.js(), &sc, &short_wait, nullptr), NATS_OK);
        EXPECT_NE(js_UpdateStream(nullptr, a.js(), &sc, &short_wait, nullptr), NATS_OK);
        EXPECT_TRUE(eventually([&] {
            return has(a.errors(), "Permissions Violation for Publish to \"tavro.bans.b\"");
        })) << a.errors();
        EXPECT_TRUE(has(a.errors(), "Permissions Violation for Publish to \"$JS.API.STREAM.PURGE"))
            << a.errors();
        EXPECT_TRUE(has(a.errors(), "Permissions Violation for Publish to \"$JS.API.STREAM.DELETE"))
            << a.errors();
        for (const char* verb : {"CREATE", "UPDATE"})
            EXPECT_TRUE(has(a.errors(), std::string("Permissions Violation for Publish to \"$JS.API.STREAM.") +
                                            verb + ".TAVRO_BANS\""))
                << a.errors();
        EXPECT_EQ(a.publish("tavro.bans.a", "192.0.2.41 " + now_text() + " 0"), NATS_OK);
    }
    client admin(net.port(), "admin", net.admin_password());
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);

    // Setup with a host's own credentials: the stream and consumers are the
    // admin's to make, and setup, which reads the stream first, stops there.
    const run_result own = run({TAVRO_FLEET_BIN, "setup", "--config", net["a"].conf.string()},
                               net["a"].env(), net["a"].dir);
    EXPECT_EQ(own.status, 1) << own.output;
    EXPECT_TRUE(has(own.output, "[ERROR] engine: Not Permitted: Permissions Violation for Publish "
                                "to \"$JS.API.STREAM.INFO.TAVRO_BANS\""))
        << own.output;
    EXPECT_TRUE(has(own.output, "[ERROR] setup: stream TAVRO_BANS: ")) << own.output;

    // An agent that calls itself b but holds a's credentials.
    std::string conf = read_file(net["b"].conf);
    replace_all(conf, "user = b", "user = a");
    replace_all(conf, (net["b"].dir / "password").string(), (net["a"].dir / "password").string());
    write_file(net["b"].conf, conf);
    net.start("b");
    EXPECT_EQ(net.ban("b", "192.0.2.42").status, 0);
    EXPECT_TRUE(eventually([&] {
        return has(net["b"].output(),
                   "[ERROR] engine: Not Permitted: Permissions Violation for Publish to \"tavro.bans.b\"");
    })) << net["b"].output();
    EXPECT_TRUE(eventually([&] {
        return has(net["b"].output(), "[ERROR] publish of 192.0.2.42 on tavro.bans.b failed");
    })) << net["b"].output();
    EXPECT_EQ(admin.messages("TAVRO_BANS"), 1U);
}

// A host's credentials create no consumer, so none whose resources the
// server leaves unbounded: neither HOST~sweep as a durable consumer with
// explicit acks, no limit of acks pending and no inactivity threshold, nor
// any other name or form. Nor do they read another host's consumer. The
// direct get that reconciliation reads the stream with is theirs.
TEST_F(Fleet, HostCredentialsCreateNoConsumerAndReadTheStreamBySequence)
{
    fleet_net net({"a", "b"});
    net.start_server();
    net.setup_all();
    client a(net.port(), "a", net["a"].password, "_INBOX_a");
    ASSERT_EQ(a.publish("tavro.bans.a", "192.0.2.43 " + now_text() + " 0"), NATS_OK);
    jsOptions short_wait = short_wait_options();
    struct form {
        const char* name;     // as the create subject names it, or none
        const char* durable;  // or none: ephemeral
    };
    for (const form& f : std::vector<form>{
             {"a~sweep", "a~sweep"}, {nullptr, "a~sweep"}, {"a~sweep", nullptr},
             {nullptr, "a"}, {nullptr, nullptr}}) {
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Name = f.name;
        cc.Durable = f.durable;
        cc.AckPolicy = js_AckExplicit;
        cc.MaxAckPending = -1;
        cc.DeliverPolicy = js_DeliverAll;
        cc.FilterSubject = "tavro.bans.>";
        jsConsumerInfo* ci = nullptr;
        EXPECT_NE(js_AddConsumer(&ci, a.js(), "TAVRO_BANS", &cc, &short_wait, nullptr), NATS_OK)
            << (f.name != nullptr ? f.name : "-") << " " << (f.durable != nullptr ? f.durable : "-");
        jsConsumerInfo_Destroy(ci);
    }
    jsConsumerInfo* other = nullptr;
    EXPECT_NE(js_GetConsumerInfo(&other, a.js(), "TAVRO_BANS", "b", &short_wait, nullptr), NATS_OK);
    jsConsumerInfo_Destroy(other);
    EXPECT_TRUE(eventually([&] {
        return has(a.errors(), "Permissions Violation for Publish to \"$JS.API.CONSUMER.INFO.TAVRO_BANS.b\"");
    })) << a.errors();
    EXPECT_TRUE(has(a.errors(), "Permissions Violation for Publish to \"$JS.API.CONSUMER.CREATE.TAVRO_BANS.a~sweep"))
        << a.errors();

    client admin(net.port(), "admin", net.admin_password());
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, admin.js(), "TAVRO_BANS", nullptr, nullptr), NATS_OK);
    const fleet::stream_info_ptr info(si);
    EXPECT_EQ(info->State.Consumers, 2) << "only setup's consumers a and b";

    jsDirectGetMsgOptions next;
    jsDirectGetMsgOptions_Init(&next);
    next.Sequence = 1;
    next.NextBySubject = "tavro.bans.>";
    natsMsg* raw = nullptr;
    ASSERT_EQ(js_DirectGetMsg(&raw, a.js(), "TAVRO_BANS", &short_wait, &next), NATS_OK)
        << a.errors();
    const fleet::message_ptr got(raw);
    EXPECT_STREQ(natsMsg_GetSubject(got.get()), "tavro.bans.a");
    EXPECT_EQ(natsMsg_GetSequence(got.get()), 1U);
}

// Setup says what it did to the stream and to the consumer: created,
// unchanged or updated. Another ban length is refused, and the stream keeps
// its MaxAge, unless --resize asks for it; any other setting that differs is
// put back as setup makes it. An admin's file needs no database nor socket,
// which run and check still require.
TEST_F(Fleet, SetupSaysWhatItDidAndChangesTheBanLengthOnlyWhenAsked)
{
    fleet_net net({"a"});
    net.start_server();
    client admin(net.port(), "admin", net.admin_password());
    const fs::path conf = net["a"].admin_conf;
    const auto edit = [&](const std::string& from, const std::string& to) {
        std::string text = read_file(conf);
        replace_all(text, from, to);
        write_file(conf, text);
    };
    const auto stream = [&] {
        jsStreamInfo* si = nullptr;
        EXPECT_EQ(js_GetStreamInfo(&si, admin.js(), "TAVRO_BANS", nullptr, nullptr), NATS_OK);
        return fleet::stream_info_ptr(si);
    };
    // Settings changed behind setup's back, by the admin's own client.
    const auto set_max_msg_size = [&] {
        const fleet::stream_info_ptr si = stream();
        si->Config->MaxMsgSize = 2048;
        jsStreamInfo* out = nullptr;
        ASSERT_EQ(js_UpdateStream(&out, admin.js(), si->Config, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(out);
    };
    // A stream made before reconciliation read it by sequence.
    const auto clear_allow_direct = [&] {
        const fleet::stream_info_ptr si = stream();
        si->Config->AllowDirect = false;
        jsStreamInfo* out = nullptr;
        ASSERT_EQ(js_UpdateStream(&out, admin.js(), si->Config, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(out);
    };
    const auto set_max_ack_pending = [&] {
        jsConsumerInfo* ci = nullptr;
        ASSERT_EQ(js_GetConsumerInfo(&ci, admin.js(), "TAVRO_BANS", "a", nullptr, nullptr), NATS_OK);
        const fleet::consumer_info_ptr info(ci);
        info->Config->MaxAckPending = 10;
        ci = nullptr;
        ASSERT_EQ(js_UpdateConsumer(&ci, admin.js(), "TAVRO_BANS", info->Config, nullptr, nullptr),
                  NATS_OK);
        jsConsumerInfo_Destroy(ci);
    };
    const std::string unchanged_consumer = "setup: consumer a on TAVRO_BANS unchanged";
    struct step {
        const char* what;
        std::function<void()> before;
        bool resize;
        int status;
        std::vector<std::string> lines;  // the whole output
        long long minutes;               // the stream's MaxAge afterwards
    };
    const std::vector<step> steps = {
        {"first", [] {}, false, 0,
         {"setup: stream TAVRO_BANS created (tavro.bans.>, MaxAge 10 min)",
          "setup: consumer a on TAVRO_BANS created"},
         10},
        {"again", [] {}, false, 0,
         {"setup: stream TAVRO_BANS unchanged (tavro.bans.>, MaxAge 10 min)", unchanged_consumer},
         10},
        {"another ban length", [&] { edit("minutes = 10", "minutes = 20"); }, false, 1,
         {"[ERROR] setup: stream TAVRO_BANS keeps bans for 10 min (MaxAge), this file says "
          "minutes = 20; run setup with --resize to change the fleet's ban length"},
         10},
        {"resized", [] {}, true, 0,
         {"setup: stream TAVRO_BANS updated (tavro.bans.>, MaxAge 20 min), changed: MaxAge 10 "
          "min to 20 min",
          unchanged_consumer},
         20},
        {"other settings", [&] { set_max_msg_size(); set_max_ack_pending(); }, false, 0,
         {"setup: stream TAVRO_BANS updated (tavro.bans.>, MaxAge 20 min), changed: MaxMsgSize "
          "2048 to 1024",
          "setup: consumer a on TAVRO_BANS updated, changed: MaxAckPending 10 to 1024"},
         20},
        {"no direct get", clear_allow_direct, false, 0,
         {"setup: stream TAVRO_BANS updated (tavro.bans.>, MaxAge 20 min), changed: direct get "
          "off to on",
          unchanged_consumer},
         20},
        {"no database nor socket",
         [&] {
             edit("database = " + (net["a"].dir / "bans.db").string() + "\n", "");
             edit("socket = " + (net["a"].dir / "agent.sock").string() + "\n", "");
         },
         false, 0,
         {"setup: stream TAVRO_BANS unchanged (tavro.bans.>, MaxAge 20 min)", unchanged_consumer},
         20},
    };
    for (const step& st : steps) {
        st.before();
        std::vector<std::string> command = {TAVRO_FLEET_BIN, "setup", "--config", conf.string()};
        if (st.resize)
            command.emplace_back("--resize");
        const run_result r = run(command, net["a"].env(), net["a"].dir);
        EXPECT_EQ(r.status, st.status) << st.what << ": " << r.output;
        EXPECT_EQ(lines_of(r.output), st.lines) << st.what;
        const fleet::stream_info_ptr si = stream();
        ASSERT_TRUE(si) << st.what;
        EXPECT_EQ(si->Config->MaxAge, st.minutes * 60 * 1000000000) << st.what;
        EXPECT_EQ(si->Config->Duplicates, 120LL * 1000000000) << st.what;
        EXPECT_EQ(si->Config->MaxMsgSize, 1024) << st.what;
        EXPECT_TRUE(si->Config->AllowDirect) << st.what;
    }
    const run_result check = run({TAVRO_FLEET_BIN, "check", "--config", conf.string()},
                                 net["a"].env(), net["a"].dir);
    EXPECT_EQ(check.status, 2) << check.output;
    EXPECT_EQ(check.output, "[ERROR] " + conf.string() + ": database is missing\n");
    edit("minutes = 20", "minutes = 20\ncolour = blue");
    const run_result unknown = net.setup("a");
    EXPECT_EQ(unknown.status, 2) << unknown.output;
    EXPECT_TRUE(has(unknown.output, "unknown key: colour")) << unknown.output;
}

}  // namespace
