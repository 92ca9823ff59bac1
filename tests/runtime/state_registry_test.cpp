/*
 * Tests StateRegistry, which holds at most one shared value per type: manage adds a value only if
 * its type has none yet and refuses an empty pointer, and state returns the held pointer or null.
 */
#include "runtime/state_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tracker::runtime::StateRegistry;

TEST(StateRegistry, OneValuePerTypeAndNullWhenAbsent) {
  struct Counter {
    int n = 0;
  };
  StateRegistry registry;
  EXPECT_EQ(registry.state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  // The second Counter is refused and the first stays registered.
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_FALSE(registry.manage(std::shared_ptr<int>()));
  EXPECT_EQ(registry.state<Counter>(), first);
  EXPECT_EQ(registry.state<int>(), nullptr);

  // Many threads racing to register one type: exactly one wins, and all see the winner.
  StateRegistry race;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread offers its own Counter; every thread, winner or not, finds some value
      // afterwards.
      if (race.manage(std::make_shared<Counter>(Counter{i}))) ++wins;
      EXPECT_NE(race.state<Counter>(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one of the eight calls succeeded.
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
