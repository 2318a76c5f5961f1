// The nftables path's command text (nft_set.h, nft_text): only checked
// addresses and numbers reach it, in the order that makes one transaction do
// what a batch asks; times as nft writes and lists them; and the listing
// read back. The kernel's side is tests/integration/nft_test.sh.
#include "nft_set.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace {

using std::chrono::milliseconds;
namespace text = quorvel::nft_text;

TEST(NftDuration, WritesNftTimesAndReadsThemBack)
{
    const struct {
        long long ms;
        const char* written;  // nullptr: out of range
    } rows[] = {
        {1, "1ms"},
        {999, "999ms"},
        {1000, "1s"},
        {1500, "1s500ms"},
        {60'000, "1m"},
        {3'600'000, "1h"},
        {90'061'001, "1d1h1m1s1ms"},
        {86'400'000LL * 36'500, "36500d"},  // the longest taken
        {86'400'000LL * 36'500 + 1, nullptr},
        {0, nullptr},  // nft reads 0 as "no timeout": never written
        {-1000, nullptr},
    };
    for (const auto& row : rows) {
        const auto written = text::duration(milliseconds{row.ms});
        if (row.written == nullptr) {
            EXPECT_FALSE(written) << row.ms;
            continue;
        }
        ASSERT_TRUE(written) << row.ms;
        EXPECT_EQ(*written, row.written);
        EXPECT_EQ(text::parse_duration(*written), milliseconds{row.ms}) << *written;
    }
}

TEST(NftDuration, ReadsWhatNftListsAndNothingElse)
{
    EXPECT_EQ(text::parse_duration("6m39s904ms"), milliseconds{399'904});
    EXPECT_EQ(text::parse_duration("213502d23h59m59s916ms"),
              milliseconds{213'502LL * 86'400'000 + 86'399'916});
    EXPECT_EQ(text::parse_duration("3153600000s"), milliseconds{3'153'600'000'000LL});
    for (const char* bad : {"", "5", "s", "ms", "5x", "1m-", "-5s", "1 s", "5s ", "1e3s",
                            "99999999999999999999d", "106751991168d"})
        EXPECT_FALSE(text::parse_duration(bad)) << bad;
}

// Texts that are no address literal, many of them nft syntax: each is
// refused and leaves the batch as it was.
TEST(NftBatch, RefusesEveryTextThatIsNoAddress)
{
    const std::string hostile[] = {
        "",
        "192.0.2.1 }; flush ruleset",
        "192.0.2.1 }\nflush ruleset\nadd element inet tavro ban4 { 192.0.2.2",
        "192.0.2.1\n",
        "192.0.2.1;",
        " 192.0.2.1",
        "192.0.2.1/24",
        "192.0.2.1 timeout 0s",
        "192.0.2.0-192.0.2.255",
        "fe80::1%eth0",
        std::string("192.0.2.1\0; flush ruleset", 25),
        "@ban4",
        "$addresses",
        "include \"/etc/shadow\"",
        "2001:db8::1 } ; delete table inet other",
        "::ffff:192.0.2.1 }",
    };
    text::batch b;
    ASSERT_TRUE(b.add("192.0.2.9", milliseconds{60'000}));
    const std::string before = b.text();
    for (const auto& h : hostile) {
        EXPECT_FALSE(b.add(h, milliseconds{60'000})) << h;
        EXPECT_FALSE(b.remove(h)) << h;
        EXPECT_EQ(b.text(), before) << h;
    }
    // A good address with a timeout out of range is refused too.
    EXPECT_FALSE(b.add("192.0.2.10", milliseconds{0}));
    EXPECT_FALSE(b.add("192.0.2.10", text::max_timeout + milliseconds{1}));
    EXPECT_EQ(b.text(), before);
}

// One transaction: each element made sure to be there, then deleted, then
// those to stay in force added with their timeouts; IPv4 and IPv6 in their
// own sets, addresses written back in their checked form, a repeated one
// once with its last timeout.
TEST(NftBatch, OneTransactionOfAddDeleteAdd)
{
    text::batch b;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.text(), "");
    ASSERT_TRUE(b.add("192.0.2.1", milliseconds{60'000}));
    ASSERT_TRUE(b.add("2001:DB8:0:0::1", milliseconds{1'500}));
    ASSERT_TRUE(b.remove("192.0.2.2"));
    ASSERT_TRUE(b.add("::ffff:192.0.2.3", milliseconds{86'400'000}));  // as its IPv4 address
    ASSERT_TRUE(b.add("192.0.2.1", milliseconds{120'000}));            // the last one holds
    ASSERT_TRUE(b.remove("2001:db8::2"));
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(b.text(),
              "add element inet tavro ban4 { 192.0.2.1 timeout 1s, 192.0.2.2 timeout 1s, "
              "192.0.2.3 timeout 1s }\n"
              "delete element inet tavro ban4 { 192.0.2.1, 192.0.2.2, 192.0.2.3 }\n"
              "add element inet tavro ban4 { 192.0.2.1 timeout 2m, 192.0.2.3 timeout 1d }\n"
              "add element inet tavro ban6 { 2001:db8::1 timeout 1s, 2001:db8::2 timeout 1s }\n"
              "delete element inet tavro ban6 { 2001:db8::1, 2001:db8::2 }\n"
              "add element inet tavro ban6 { 2001:db8::1 timeout 1s500ms }\n");

    // Only removals: no last add.
    text::batch r;
    ASSERT_TRUE(r.remove("2001:db8::7"));
    EXPECT_EQ(r.text(),
              "add element inet tavro ban6 { 2001:db8::7 timeout 1s }\n"
              "delete element inet tavro ban6 { 2001:db8::7 }\n");
}

// Whatever mix of texts is offered, every line of the buffer is an element
// command of the table's two sets with checked elements only.
TEST(NftBatch, TheBufferHoldsOnlyElementCommands)
{
    const char* offered[] = {"203.0.113.5", "203.0.113.5; flush ruleset", "2001:db8::5",
                             "2001:db8::5\n}", "0.0.0.0", "::", "::1", "255.255.255.255",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1.2.3.4 5.6.7.8"};
    text::batch b;
    int taken = 0;
    for (const char* a : offered) {
        taken += b.add(a, milliseconds{5'000}) ? 1 : 0;
        taken += b.remove(a) ? 1 : 0;
    }
    EXPECT_EQ(taken, 14);  // seven addresses, each added and removed
    const std::regex element("[0-9a-f.:]+( timeout [0-9dhms]+)?");
    const std::regex line("(add|delete) element inet tavro ban[46] \\{ (.*) \\}");
    std::istringstream lines(b.text());
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        std::istringstream items(m[2].str());
        std::string item;
        while (std::getline(items, item, ',')) {
            if (!item.empty() && item[0] == ' ')
                item.erase(0, 1);
            EXPECT_TRUE(std::regex_match(item, element)) << item;
        }
    }
    EXPECT_EQ(count, 4);  // add and delete for each set; every element is a removal at the end
}

TEST(NftListing, ReadsTheElementsOfBothSets)
{
    // As nft 1.0.6 lists the table.
    const std::string listing =
        "table inet tavro {\n"
        "\tset ban4 {\n"
        "\t\ttype ipv4_addr\n"
        "\t\tflags timeout\n"
        "\t\telements = { 192.0.2.1 timeout 6m40s expires 6m39s904ms, 192.0.2.2 timeout 36500d "
        "expires 36499d23h59m59s904ms,\n"
        "\t\t\t     192.0.2.3 }\n"
        "\t}\n"
        "\n"
        "\tset ban6 {\n"
        "\t\ttype ipv6_addr\n"
        "\t\tflags timeout\n"
        "\t\telements = { 2001:db8::1 timeout 1s500ms expires 1s404ms }\n"
        "\t}\n"
        "\n"
        "\tchain input {\n"
        "\t\ttype filter hook input priority filter - 10; policy accept;\n"
        "\t\tip saddr @ban4 counter packets 3 bytes 180 drop\n"
        "\t\tip6 saddr @ban6 counter packets 0 bytes 0 drop\n"
        "\t}\n"
        "}\n";
    const auto elements = text::parse_listing(listing);
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->size(), 4u);
    EXPECT_EQ((*elements)[0].address, "192.0.2.1");
    EXPECT_EQ((*elements)[0].timeout, milliseconds{400'000});
    EXPECT_EQ((*elements)[0].expires, milliseconds{399'904});
    EXPECT_EQ((*elements)[1].timeout, milliseconds{86'400'000LL * 36'500});
    EXPECT_EQ((*elements)[2].address, "192.0.2.3");  // one with no timeout
    EXPECT_EQ((*elements)[2].timeout, milliseconds{0});
    EXPECT_EQ((*elements)[3].address, "2001:db8::1");
    EXPECT_EQ((*elements)[3].expires, milliseconds{1'404});

    // Empty sets list no elements.
    const auto none = text::parse_listing("table inet tavro {\n\tset ban4 {\n\t\ttype ipv4_addr\n"
                                          "\t\tflags timeout\n\t}\n}\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // What this reader does not know is no listing, rather than a guess.
    for (const char* odd : {"elements = { 192.0.2.1 timeout 5s comment \"x\" }",
                            "elements = { 192.0.2.0/24 }", "elements = { 192.0.2.1 timeout }",
                            "elements = { 192.0.2.1 timeout 5s"})
        EXPECT_FALSE(text::parse_listing(odd)) << odd;
}

}  // namespace
