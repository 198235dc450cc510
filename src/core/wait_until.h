#pragma once
// For tests: waiting for something another thread does, bounded, without a fixed pause. The
// condition is checked again each time the waiting thread gets the processor back (after the
// first thousand checks, at most every millisecond, so that a long wait leaves the processor to
// the threads being waited for); the bound only decides when a test gives up.

#include <chrono>
#include <thread>

namespace kestro::core::testing {

// True once `done()` holds; false when it still does not after `limit`.
template <typename Predicate>
bool WaitUntil(Predicate done,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int checks = 0; !done(); ++checks) {
    if (std::chrono::steady_clock::now() > until) return done();
    if (checks < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace kestro::core::testing
