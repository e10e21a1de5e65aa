#include "ui/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk::ui {
namespace {

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 20000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::atomic<int> wakes{0};
    rx.set_wake([&] { ++wakes; });

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([p, tx = tx] {
            for (int i = 0; i < kEach; ++i) tx.send({p, i});
        });
    {
        auto drop = std::move(tx);  // only the threads' copies keep the channel open
    }

    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (!rx.closed()) {
        while (auto v = rx.try_recv()) {
            ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
            ++next[v->first];
            ++received;
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_GE(wakes.load(), kProducers * kEach);
    EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, SendingAfterTheReceiverIsGoneIsIgnored) {
    auto [tx, rx] = channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ClosedOnlyWhenNoSenderIsLeftAndTheQueueIsDrained) {
    auto [tx, rx] = channel<int>();
    auto copy = tx;
    copy.send(7);
    { auto a = std::move(tx); }
    EXPECT_FALSE(rx.closed());
    { auto b = std::move(copy); }
    EXPECT_FALSE(rx.closed());  // 7 is still queued
    EXPECT_EQ(rx.try_recv(), 7);
    EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace vesk::ui
