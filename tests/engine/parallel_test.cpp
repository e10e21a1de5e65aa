/*
 * Checks parallel::for_ranges, which hands the callback index ranges [from, to) covering 0 to
 * total. The first test counts visits per index over sizes from zero items to more threads than
 * items; the second shows that an exception from one part reaches the caller only after every item
 * was visited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "engine/parallel.hpp"

namespace vesk {
namespace {

TEST(ForRanges, VisitsEveryItemOnce) {
    struct Case {
        std::size_t total, min_per_part, max_threads;
    };
    for (const Case& c : {Case{0, 4, 4}, Case{1, 4, 4}, Case{7, 1, 3}, Case{1000, 100, 4},
                          Case{1001, 1, 64}, Case{5000, 2048, 4}}) {
        std::vector<std::atomic<int>> seen(c.total);
        parallel::for_ranges(c.total, c.min_per_part, c.max_threads,
                             [&](std::size_t from, std::size_t to) {
                                 for (std::size_t i = from; i < to; ++i) ++seen[i];
                             });
        for (std::size_t i = 0; i < c.total; ++i)
            ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << c.total;
    }
}

TEST(ForRanges, AFailingPartIsThrownAfterEveryPartHasRun) {
    std::atomic<std::size_t> done{0};
    auto fails_on_last = [&](std::size_t from, std::size_t to) {
        done += to - from;
        // Exactly one part ends at 400, whatever split is chosen.
        if (to == 400) throw std::runtime_error("part failed");
    };
    EXPECT_THROW(parallel::for_ranges(400, 100, 4, fails_on_last), std::runtime_error);
    EXPECT_EQ(done.load(), 400u);
}

}  // namespace
}  // namespace vesk
