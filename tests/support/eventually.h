#pragma once
// Waiting in a test for something another thread brings about on its own: on the condition itself, with a
// generous bound, never for a fixed time.

#include <chrono>
#include <thread>

namespace tracker::testing {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tracker::testing
