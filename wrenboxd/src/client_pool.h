#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wrenbox_server/reply_budget.h"

namespace wrenboxd {

// Blocking work of many clients on a few threads, where no client can hold up the others.
// Each client (a connection) has its own queue; a free thread takes the next call of the
// client with the fewest calls running, among equals the one served longest ago, so a
// call never waits behind another client's backlog, only for a free thread. A
// client runs at most `per_client` calls at once, and starts none while the reply budget
// says it holds its share of unsent replies: those calls wait in its queue, on no thread,
// until its replies are read. A call whose client has gone is dropped unrun when its
// turn comes, or as soon as clients_left() names its client: the threads look through the
// waiting queues only then, when work is submitted and when replies given back make room,
// never on a timer. A thread that starts a call while another could start too wakes the
// next thread, so calls handed over together under hold_wakes() cost the thread that hands
// them over one wake, and are still spread over the threads. Every wake is owed as a look:
// a woken thread looks once for each, and a thread woken for none (a spurious wake, or one
// whose look another thread took) waits on, so the pool can tell when no thread is between
// a wake and its look.
//
// Destruction stops the pool: running work finishes, waiting work is destroyed unrun (so
// a captured responder still answers), and the threads are joined.
//
// Thread safety: every member from any thread, also from the pool's own, except the
// destructor, which must not run on one of the pool's threads.
class ClientPool {
 public:
  using Work = std::move_only_function<void()>;
  using Abandoned = std::function<bool()>;

  ClientPool(std::string name, std::size_t threads, std::size_t per_client, wrenbox_server::ReplyBudget& budget);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Queues `work` of `client`; `abandoned` tells whether its caller has gone.
  void submit(uint64_t client, Work work, Abandoned abandoned);
  // Calls submitted between these two wake no thread; release_wakes() wakes one if any
  // came. For a thread that hands over many calls at once, such as the server's loop.
  void hold_wakes();
  void release_wakes();
  // Looks through the waiting calls again, on every thread: room may have been made.
  void wake();
  // Some calls of these clients have lost their caller. Only when one of them waits here
  // does one thread look through the waiting calls (dropping every such call it meets);
  // otherwise this costs a look-up per client and wakes nobody, so a client that resets
  // calls this pool does not hold costs the pool nothing.
  void clients_left(std::span<const uint64_t> clients);
  // What the pool has done so far, for tests.
  struct Counts {
    // Threads woken to look through the waiting calls again (wake() counts one per thread).
    std::size_t wakeups = 0;
    std::size_t submitted = 0;       // calls queued
    std::size_t hand_off_wakes = 0;  // times queueing calls woke a thread
    std::size_t started = 0;         // calls a thread started
    std::size_t idle_threads = 0;    // threads waiting for a call now
  };
  Counts counts() const;
  // Every thread waits for a call and no look is owed: none is between a wake and its
  // look, for tests that count the wakes a later event costs.
  bool settled() const;

 private:
  struct Item {
    Work work;
    Abandoned abandoned;
  };
  struct Client {
    std::deque<Item> waiting;
    std::size_t running = 0;
    uint64_t served = 0;  // when its last call started, in calls started by the pool
  };

  void run_worker();
  // The next call that may start; calls met whose client has gone are moved to
  // `dropped`, to be destroyed outside the lock. `more` tells whether another call could
  // start beside it. Under the lock.
  bool take_next(uint64_t& client, Item& item, std::vector<Item>& dropped, bool& more);
  void finished(uint64_t client);
  // Whether a call of `client` that waits here has lost its caller. Under the lock.
  bool holds_abandoned(uint64_t client) const;
  // Owes `threads` waiting threads a look (no more than there are waiting), for the caller
  // to notify. Under the lock.
  void owe_looks(std::size_t threads);

  std::string name_;
  const std::size_t per_client_;
  wrenbox_server::ReplyBudget& budget_;
  int budget_listener_ = 0;

  mutable std::mutex mutex_;  // guards clients_, waiting_clients_, served_, the counts, the held wake, the
                              // looks owed and stopping_
  std::condition_variable ready_;
  std::unordered_map<uint64_t, Client> clients_;  // those with calls waiting or running
  std::vector<uint64_t> waiting_clients_;        // those with calls waiting
  uint64_t served_ = 0;
  std::size_t wakeups_ = 0;
  std::size_t submitted_ = 0;
  std::size_t hand_off_wakes_ = 0;
  bool wakes_held_ = false;
  bool wake_owed_ = false;  // calls came while wakes were held
  std::size_t idle_ = 0;     // threads waiting
  std::size_t looks_owed_ = 0;  // waiting threads notified and yet to look, at most idle_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wrenboxd
