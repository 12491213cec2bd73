#include "wrenbox_server/reply_budget.h"

#include <algorithm>

namespace wrenbox_server {

bool ReplyBudget::has_room(uint64_t client) const {
  std::lock_guard lock(mutex_);
  const auto found = by_client_.find(client);
  const std::size_t own = found == by_client_.end() ? 0 : found->second;
  return own == 0 || (own < kClientShare && held_ < kBudget);
}

void ReplyBudget::take(uint64_t client, std::size_t size) {
  if (size == 0) return;
  std::lock_guard lock(mutex_);
  held_ += size;
  by_client_[client] += size;
}

void ReplyBudget::give_back(uint64_t client, std::size_t size) {
  if (size == 0) return;
  bool someone_may_wait = false;
  {
    std::lock_guard lock(mutex_);
    // Only a client at its share, or any client while the process is at its budget, can be
    // waiting for room; every other give-back (nearly every reply) wakes nobody.
    someone_may_wait = held_ >= kBudget;
    held_ -= size;
    const auto found = by_client_.find(client);
    if (found != by_client_.end()) {
      someone_may_wait = someone_may_wait || found->second >= kClientShare;
      if ((found->second -= size) == 0) by_client_.erase(found);
    }
  }
  if (!someone_may_wait) return;
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, listener] : listeners_) listener();
}

std::size_t ReplyBudget::held(uint64_t client) const {
  std::lock_guard lock(mutex_);
  const auto found = by_client_.find(client);
  return found == by_client_.end() ? 0 : found->second;
}

std::size_t ReplyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int ReplyBudget::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

void ReplyBudget::unsubscribe(int id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

ReplyBudget& reply_budget() {
  static ReplyBudget budget;
  return budget;
}

}  // namespace wrenbox_server
