#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace wrenbox_server {

// The bytes of replies that are built and not yet sent, per client and for the process. A
// message's reply runs to tens of MiB; with many readers at once, or one client that asks
// and never reads, those replies, not the work behind them, are most of the daemon's
// memory.
//
// Nothing here waits. The calls that build large replies ask has_room() before they start
// and are held back (unstarted, on no thread) while their client holds its share or the
// process its budget; a client that holds nothing may always start, so every client that
// reads can always read one message, however large, and a client that does not read holds
// at most its share plus the replies it was already building. Whoever holds calls back
// listens for bytes given back.
//
// Thread safety: any thread. Listeners are called with no lock of the budget held, but
// under the lock that keeps them registered: a listener must not subscribe or unsubscribe.
class ReplyBudget {
 public:
  static constexpr std::size_t kBudget = 96 * 1024 * 1024;
  static constexpr std::size_t kClientShare = 8 * 1024 * 1024;

  // Whether a call of `client` may start building a reply now.
  bool has_room(uint64_t client) const;
  // Counts a built reply in; never waits.
  void take(uint64_t client, std::size_t size);
  // Counts a reply out once it is sent or dropped, and tells the listeners when that may
  // make room for a client held back (the giver was at its share, or the process at its
  // budget).
  void give_back(uint64_t client, std::size_t size);

  // The bytes held by one client, and by the process.
  std::size_t held(uint64_t client) const;
  std::size_t held() const;

  using Listener = std::function<void()>;
  // `listener` is called after every give_back that may make room until unsubscribe(id),
  // which returns once no call of it is running.
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  mutable std::mutex mutex_;  // guards held_ and by_client_
  std::size_t held_ = 0;
  std::unordered_map<uint64_t, std::size_t> by_client_;

  std::mutex listeners_mutex_;  // guards listeners_ and next_id_; held while they are called
  std::vector<std::pair<int, Listener>> listeners_;
  int next_id_ = 1;
};

// The process's one budget: the HTTP/2 server's calls count into it, the daemon's pools
// hold work back by it.
ReplyBudget& reply_budget();

}  // namespace wrenbox_server
