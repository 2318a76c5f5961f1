// A compromised host floods its own subjects, as fast as one client can,
// with junk and with well-formed bans, and with lifts of half of those bans,
// using the host's own credentials. The other hosts pay little for it:
// another host's genuine ban still reaches every host within 2 s, its own
// bans are published at once, the stream keeps no more of the flooding host
// than its bound on each subject, each agent gives at most a line or two for
// the flood, and its memory stays within a bound. The lifts are not capped:
// those that end nothing here cost no file write.
#include "fleet_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace {

using namespace fleettest;

// The resident memory of process `pid`, in kB (VmRSS); 0 when unknown.
long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::size_t lines_with(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (const std::string& line : lines_of(text))
        n += line.find(part) != std::string::npos ? 1U : 0U;
    return n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool built_with_sanitizer = true;
#else
constexpr bool built_with_sanitizer = false;
#endif

class Flood : public testing::Test {
protected:
    void SetUp() override { REQUIRE_NATS_SERVER(); }
};

TEST_F(Flood, AHostsFloodOfItsOwnSubjectCostsTheOthersLittle)
{
    constexpr unsigned keep = 2000;
    constexpr int flood = 20000;
    // The agents' memory after the flood stays under this.
    constexpr long memory_bound_kb = 20 * 1024;
    fleet_net net({"a", "b", "c"}, 10, "keep_per_host = " + std::to_string(keep) + "\n");
    net.start_server();
    net.setup_all();
    net.start_all();
    for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(net.fetching(h)) << net[h].output();

    client hostile(net.port(), "a", net["a"].password, "_INBOX_a");
    std::thread flooder([&] {
        const std::string now = std::to_string(std::time(nullptr));
        for (int i = 0; i < flood; ++i) {
            const std::string address =
                "10.40." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
            const std::string payload =
                i % 2 == 0 ? "junk " + std::to_string(i) : address + " " + now + " 0";
            js_PublishAsync(hostile.js(), "tavro.bans.a", payload.data(),
                            static_cast<int>(payload.size()), nullptr);
            if (i % 4 == 1) {
                const std::string lift = "lift " + address + " 0";
                js_PublishAsync(hostile.js(), "tavro.bans.a.lift", lift.data(),
                                static_cast<int>(lift.size()), nullptr);
            }
        }
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 20000;
        js_PublishAsyncComplete(hostile.js(), &po);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto made = std::chrono::steady_clock::now();
    ASSERT_EQ(net.ban("b", "192.0.2.120").status, 0);
    for (const char* h : {"a", "c"})
        EXPECT_TRUE(eventually([&] { return net[h].count(deny("192.0.2.120")) == 1; }, 2.0))
            << h << " lacks the ban 2 s after it was made: " << net[h].output().substr(0, 2000);
    const double delay_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - made)
                                .count();
    flooder.join();

    client admin(net.port(), "admin", net.admin_password());
    EXPECT_LE(admin.messages("TAVRO_BANS"), 2 * keep + 10)
        << "the stream keeps more than its bound of each subject";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const char* h : {"b", "c"}) {
        const std::string out = net[h].output();
        EXPECT_LE(lines_with(out, "tavro.bans.a"), 1U) << h << ": " << out.substr(0, 2000);
        EXPECT_LE(lines_with(out, "[ERROR] cap: dropped"), 1U) << h;
        EXPECT_EQ(lines_with(out, "outbox:"), 0U) << h << ": " << out.substr(0, 2000);
        const long kb = resident_kb(net[h].agent->pid());
        // A sanitizer's shadow memory would make any figure meaningless.
        if (!built_with_sanitizer) {
            EXPECT_LT(kb, memory_bound_kb) << h;
        }
        std::printf("fleet flood of a's own subjects: %d messages and %d lifts, %s's agent %ld "
                    "kB, b's ban on a and c in %.0f ms\n",
                    flood, flood / 4, h, kb, delay_ms);
    }
}

}  // namespace
