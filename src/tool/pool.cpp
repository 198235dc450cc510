/*
 * Keeps released request and response lists so that their memory can serve later calls. Each
 * record type has one process-wide pool; Put resets and stores a list, and Get takes the latest
 * one and sizes it.
 */
#include "tool/pool.h"

#include <mutex>

namespace kestro::tool {

namespace {

// Lists kept for reuse beyond this many are simply freed.
constexpr std::size_t kMaxPooledLists = 64;

template <typename T>
class ListPool {
 public:
  std::vector<T> Get(std::size_t n) {
    std::vector<T> list;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        list = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Runs outside the lock, since growing may allocate. Kept records are already reset and added
    // ones are value-initialized, so all n are empty.
    list.resize(n);
    return list;
  }

  void Put(std::vector<T>&& list) {
    // Resetting before the lock keeps the locked part short.
    for (auto& item : list) item.Reset();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxPooledLists) free_.push_back(std::move(list));
    // Leaves the caller's list empty even when the pool was full and did not take it.
    list.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<T>> free_;  // guarded by mu_; every record in them is reset
};

ListPool<Request>& RequestPool() {
  static ListPool<Request> pool;
  return pool;
}

ListPool<Response>& ResponsePool() {
  static ListPool<Response> pool;
  return pool;
}

}  // namespace

std::vector<Request> GetRequests(std::size_t n) { return RequestPool().Get(n); }
void ReleaseRequests(std::vector<Request>&& requests) { RequestPool().Put(std::move(requests)); }

std::vector<Response> GetResponses(std::size_t n) { return ResponsePool().Get(n); }
void ReleaseResponses(std::vector<Response>&& responses) {
  ResponsePool().Put(std::move(responses));
}

}  // namespace kestro::tool
