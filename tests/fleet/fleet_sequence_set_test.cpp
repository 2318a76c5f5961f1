// The set of stream sequences a consumer delivered, kept as runs: against a
// plain std::set on random inserts and trims, and the cost of a long run.
#include "engine/sequence_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using quorvel::fleet::sequence_set;

TEST(SequenceSet, HoldsWhatAPlainSetHolds)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 50; ++round) {
        sequence_set runs;
        std::set<std::uint64_t> plain;
        for (int i = 0; i < 400; ++i) {
            const std::uint64_t seq = 1 + random() % 300;
            if (random() % 20 == 0) {
                runs.erase_below(seq);
                plain.erase(plain.begin(), plain.lower_bound(seq));
            } else {
                runs.insert(seq);
                plain.insert(seq);
            }
        }
        for (std::uint64_t seq = 0; seq <= 301; ++seq)
            ASSERT_EQ(runs.contains(seq), plain.count(seq) != 0) << "round " << round << ", " << seq;
    }
}

TEST(SequenceSet, ARunCostsOneEntry)
{
    sequence_set runs;
    for (std::uint64_t seq = 1; seq <= 400000; ++seq)
        runs.insert(seq);
    EXPECT_EQ(runs.runs(), 1U);
    runs.insert(400002);
    EXPECT_EQ(runs.runs(), 2U);
    runs.insert(400001);
    EXPECT_EQ(runs.runs(), 1U);
    runs.erase_below(1000);
    EXPECT_FALSE(runs.contains(999));
    EXPECT_TRUE(runs.contains(1000));
    EXPECT_EQ(runs.runs(), 1U);
}

}  // namespace
