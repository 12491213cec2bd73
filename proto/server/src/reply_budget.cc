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
  {
    std::lock_guard lock(mutex_);
    held_ -= size;
    const auto found = by_client_.find(client);
    if (found != by_client_.end() && (found->second -= size) == 0) by_client_.erase(found);
  }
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
