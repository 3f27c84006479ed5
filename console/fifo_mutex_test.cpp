#include "console/fifo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zub::console {
namespace {

// Waiters are admitted in the order in which they asked, not in whatever
// order the scheduler wakes them.
TEST(TicketMutex, ServesWaitersInArrivalOrder) {
  TicketMutex mutex;
  mutex.lock();
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      mutex.lock();
      {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(i);
      }
      mutex.unlock();
    });
    // Thread i draws its ticket before thread i+1 starts.
    while (mutex.tickets_drawn() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FifoLocked, GuardsItsValue) {
  FifoLocked<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 4000);
}

}  // namespace
}  // namespace zub::console
