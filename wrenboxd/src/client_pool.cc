#include "client_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;

}  // namespace

ClientPool::ClientPool(std::string name, std::size_t threads, std::size_t per_client,
                       wrenbox_server::ReplyBudget& budget)
    : name_(std::move(name)), per_client_(std::max<std::size_t>(per_client, 1)), budget_(budget) {
  // Replies sent make room: waiting clients may start again.
  budget_listener_ = budget_.subscribe([this] { wake(); });
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run_worker(); });
}

ClientPool::~ClientPool() {
  budget_.unsubscribe(budget_listener_);
  std::vector<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, client] : clients_) {
      for (auto& item : client.waiting) dropped.push_back(std::move(item));
      client.waiting.clear();
    }
    waiting_clients_.clear();
  }
  ready_.notify_all();
  // Destroyed outside the lock and before the join, as the thread pool does.
  dropped.clear();
  for (auto& thread : threads_) thread.join();
}

void ClientPool::submit(uint64_t client, Work work, Abandoned abandoned) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      Client& queue = clients_[client];
      if (queue.waiting.empty()) waiting_clients_.push_back(client);
      queue.waiting.push_back({std::move(work), std::move(abandoned)});
      ++submitted_;
      if (wakes_held_) {
        wake_owed_ = true;
        return;
      }
      ++hand_off_wakes_;
      owe_looks(1);
      ready_.notify_one();
      return;
    }
  }
  Work dropped = std::move(work);
}

void ClientPool::hold_wakes() {
  std::lock_guard lock(mutex_);
  wakes_held_ = true;
}

void ClientPool::release_wakes() {
  {
    std::lock_guard lock(mutex_);
    wakes_held_ = false;
    if (!std::exchange(wake_owed_, false)) return;
    ++hand_off_wakes_;
    owe_looks(1);
  }
  // The thread woken wakes the next when there is more to start.
  ready_.notify_one();
}

void ClientPool::wake() {
  // Taken so that a thread between its look and its wait cannot miss this: it looks with
  // the lock held and lets it go only in the wait.
  {
    std::lock_guard lock(mutex_);
    wakeups_ += threads_.size();
    owe_looks(threads_.size());
  }
  ready_.notify_all();
}

void ClientPool::clients_left(std::span<const uint64_t> clients) {
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::none_of(clients, [this](uint64_t client) { return holds_abandoned(client); })) return;
    ++wakeups_;
    owe_looks(1);
  }
  // One look drops every abandoned call of every client, so one thread is enough; when
  // none is free, the next to finish looks anyway.
  ready_.notify_one();
}

ClientPool::Counts ClientPool::counts() const {
  std::lock_guard lock(mutex_);
  // Each call started has had its turn: `served_` counts them.
  return {.wakeups = wakeups_,
          .submitted = submitted_,
          .hand_off_wakes = hand_off_wakes_,
          .started = served_,
          .idle_threads = idle_};
}

bool ClientPool::settled() const {
  std::lock_guard lock(mutex_);
  return idle_ == threads_.size() && looks_owed_ == 0;
}

void ClientPool::owe_looks(std::size_t threads) { looks_owed_ = std::min(idle_, looks_owed_ + threads); }

bool ClientPool::holds_abandoned(uint64_t client) const {
  const auto found = clients_.find(client);
  if (found == clients_.end()) return false;
  return std::ranges::any_of(found->second.waiting,
                             [](const Item& item) { return item.abandoned && item.abandoned(); });
}

bool ClientPool::take_next(uint64_t& client, Item& item, std::vector<Item>& dropped, bool& more) {
  // The client with the fewest calls running goes first, and among equals the one served
  // longest ago: a client with nothing running never waits behind another's backlog.
  Client* chosen = nullptr;
  std::size_t startable = 0;  // clients with a call that may start
  for (std::size_t turn = 0; turn < waiting_clients_.size();) {
    const uint64_t id = waiting_clients_[turn];
    Client& queue = clients_[id];
    for (auto waiting = queue.waiting.begin(); waiting != queue.waiting.end();) {
      if (waiting->abandoned && waiting->abandoned()) {
        dropped.push_back(std::move(*waiting));
        waiting = queue.waiting.erase(waiting);
      } else {
        ++waiting;
      }
    }
    if (queue.waiting.empty()) {
      waiting_clients_.erase(waiting_clients_.begin() + static_cast<std::ptrdiff_t>(turn));
      if (queue.running == 0) clients_.erase(id);
      continue;
    }
    ++turn;
    if (queue.running >= per_client_ || !budget_.has_room(id)) continue;
    ++startable;
    const bool better = chosen == nullptr || queue.running < chosen->running ||
                        (queue.running == chosen->running && queue.served < chosen->served);
    if (better) {
      chosen = &queue;
      client = id;
    }
  }
  if (chosen == nullptr) return false;
  item = std::move(chosen->waiting.front());
  chosen->waiting.pop_front();
  ++chosen->running;
  chosen->served = ++served_;
  more = startable > 1 || (!chosen->waiting.empty() && chosen->running < per_client_);
  if (chosen->waiting.empty()) std::erase(waiting_clients_, client);
  return true;
}

void ClientPool::finished(uint64_t client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  if (found == clients_.end()) return;
  if (--found->second.running == 0 && found->second.waiting.empty()) clients_.erase(found);
}

void ClientPool::run_worker() {
  for (;;) {
    std::vector<Item> dropped;
    Item item;
    uint64_t client = 0;
    bool taken = false;
    bool more = false;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        taken = take_next(client, item, dropped, more);
        if (taken || !dropped.empty()) break;
        ++idle_;
        ready_.wait(lock, [this] { return looks_owed_ > 0 || stopping_; });
        if (looks_owed_ > 0) --looks_owed_;
        --idle_;
      }
      if (stopping_ && !taken) {
        lock.unlock();
        return;  // `dropped` goes outside the lock
      }
      if (more) owe_looks(1);
    }
    // Costs nothing when no thread waits.
    if (more) ready_.notify_one();
    dropped.clear();
    if (!taken) continue;
    try {
      item.work();
    } catch (const std::exception& e) {
      log::error(name_, "Background task failed: {}", e.what());
    } catch (...) {
      log::error(name_, "Background task failed with an unknown exception");
    }
    item = {};  // the call's last owner may answer from its destructor: outside the lock
    finished(client);
  }
}

}  // namespace wrenboxd
