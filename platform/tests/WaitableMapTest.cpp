// Keyed holds: one holder per key, other takers wait for it and get the key when it is
// given back, or give up after their time-out on the platform clock (a test clock here,
// so the time-out costs no real time).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "platform/WaitableMap.h"
#include "platform/testing/FakeClock.h"

namespace {

using Key = std::pair<int64_t, int32_t>;

TEST(WaitableMap, AWaiterGetsTheKeyWhenItsHolderGivesItBack) {
  plat::WaitableMap<Key> map;
  ASSERT_TRUE(map.take({7, 1}, 0));
  EXPECT_TRUE(map.take({7, 2}, 0));  // another key is free
  plat::Event waiting(true);
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = map.take({7, 1}, 60000, [&] { waiting.set(); }); });
  ASSERT_EQ(waiting.wait(30000), WAIT_OBJECT_0);
  EXPECT_FALSE(taken);
  map.give({7, 1});
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(map.held({7, 1}));
}

TEST(WaitableMap, AWaiterGivesUpAfterItsTimeOutOnThePlatformClock) {
  plat::testing::FakeClock fake;
  plat::setClock(&fake);
  plat::WaitableMap<Key> map;
  ASSERT_TRUE(map.take({9, 3}, 0));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = map.take({9, 3}, 5000) ? 1 : 0; });
  ASSERT_TRUE(fake.awaitWaits(1));
  EXPECT_EQ(fake.pendingTimeoutMs(), 5000u);
  fake.advanceMs(4999);
  EXPECT_EQ(result, -1);
  fake.advanceMs(1);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(map.held({9, 3}));  // still the first holder's
  plat::setClock(nullptr);
}

}  // namespace
