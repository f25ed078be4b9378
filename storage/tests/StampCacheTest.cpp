// The stamp cache answers a name only at the stamp it was kept with, keeps at most its
// bound of names, and gives every thread the same answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StampCache.h"

namespace {

struct Stamp {
  long modified = 0;
  long size = 0;
  bool operator==(const Stamp& o) const { return modified == o.modified && size == o.size; }
};

TEST(StampCache, AnswersOnlyAtTheKeptStamp) {
  StampCache<Stamp, int> cache(8);
  EXPECT_FALSE(cache.Find("a/", Stamp{1, 10}));
  cache.Keep("a/", Stamp{1, 10}, 7);
  ASSERT_TRUE(cache.Find("a/", Stamp{1, 10}));
  EXPECT_EQ(*cache.Find("a/", Stamp{1, 10}), 7);
  // Every part of a changed stamp misses: a stale entry never answers.
  EXPECT_FALSE(cache.Find("a/", Stamp{2, 10}));
  EXPECT_FALSE(cache.Find("a/", Stamp{1, 11}));
  EXPECT_FALSE(cache.Find("b/", Stamp{1, 10}));
  // Kept again at the new stamp, the old one misses.
  cache.Keep("a/", Stamp{2, 10}, 8);
  EXPECT_FALSE(cache.Find("a/", Stamp{1, 10}));
  EXPECT_EQ(*cache.Find("a/", Stamp{2, 10}), 8);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(StampCache, KeepsAtMostItsBound) {
  constexpr size_t kBound = 4;
  StampCache<Stamp, int> cache(kBound);
  for (int i = 0; i < static_cast<int>(kBound); ++i) cache.Keep(std::to_string(i), Stamp{i, 0}, i);
  EXPECT_EQ(cache.Size(), kBound);
  // A name kept again does not count as a new one.
  cache.Keep("0", Stamp{9, 0}, 9);
  EXPECT_EQ(cache.Size(), kBound);
  EXPECT_EQ(*cache.Find("3", Stamp{3, 0}), 3);
  // A new name past the bound starts the cache again.
  cache.Keep("new", Stamp{5, 0}, 5);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_FALSE(cache.Find("3", Stamp{3, 0}));
  EXPECT_EQ(*cache.Find("new", Stamp{5, 0}), 5);
  for (int i = 0; i < 1000; ++i) {
    cache.Keep("n" + std::to_string(i), Stamp{i, 1}, i);
    ASSERT_LE(cache.Size(), kBound);
  }
}

TEST(StampCache, ThreadsSeeOnlyValuesKeptAtTheirStamp) {
  StampCache<Stamp, long> cache(16);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (long i = 0; i < 2000; ++i) {
        const std::string name = std::to_string((i + t) % 40);
        cache.Keep(name, Stamp{i, t}, i * 10 + t);
        const auto found = cache.Find(name, Stamp{i, t});
        if (found && *found != i * 10 + t) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Size(), 16u);
}

}  // namespace
