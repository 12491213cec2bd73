#include "account_lanes.h"

#include <exception>
#include <utility>

#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;

}  // namespace

AccountLanes::AccountLanes(std::size_t max_waiting) : max_waiting_(max_waiting) {}

AccountLanes::~AccountLanes() {
  std::vector<Item> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, lane] : lanes_) {
      for (auto& item : lane.waiting) dropped.push_back(std::move(item));
      lane.waiting.clear();
    }
  }
  // Destroyed outside the lock: a responder answers from its destructor.
  dropped.clear();
  // A lane ends once its waiting work is gone; its running work finishes first.
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, lane] : lanes_) threads.push_back(std::move(lane.thread));
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  join_finished();
}

bool AccountLanes::submit(const std::string& key, Work& work, Abandoned abandoned) {
  join_finished();
  std::vector<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      Lane& lane = lanes_[key];
      // Calls whose callers have gone give up their places.
      std::erase_if(lane.waiting, [&dropped](Item& item) {
        if (!item.abandoned()) return false;
        dropped.push_back(std::move(item));
        return true;
      });
      if (lane.waiting.size() < max_waiting_ || !lane.thread.joinable()) {
        lane.waiting.push_back(Item{std::move(work), std::move(abandoned)});
        if (!lane.thread.joinable()) lane.thread = std::thread([this, key] { run_lane(key); });
        return true;
      }
    }
  }
  return false;
}

void AccountLanes::run_lane(const std::string& key) {
  for (;;) {
    Item item;
    std::vector<Item> dropped;
    const bool more = next_item(key, item, dropped);
    dropped.clear();
    if (!more) return;
    try {
      item.work();
    } catch (const std::exception& e) {
      log::error("grpc", "Background task failed: {}", e.what());
    } catch (...) {
      log::error("grpc", "Background task failed with an unknown exception");
    }
  }
}

bool AccountLanes::next_item(const std::string& key, Item& item, std::vector<Item>& dropped) {
  std::lock_guard lock(mutex_);
  auto found = lanes_.find(key);
  Lane& lane = found->second;
  while (!lane.waiting.empty()) {
    Item next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    if (next.abandoned()) {
      dropped.push_back(std::move(next));
      continue;
    }
    item = std::move(next);
    return true;
  }
  // Idle: the lane is forgotten and its thread, which is this one, joined by a later
  // caller. While stopping, the destructor joins it instead.
  if (!stopping_) {
    finished_.push_back(std::move(lane.thread));
    lanes_.erase(found);
  }
  return false;
}

void AccountLanes::join_finished() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(finished_);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace wrenboxd
