#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenboxd {

// Blocking network work (Sync, FlushOutbox) in one lane per account: the calls of one
// account run one after another on a thread of that lane, and the lanes of different
// accounts never share a thread, so an account whose server stalls holds up only its own
// calls. A lane's thread exists only while the lane has work; an idle lane is forgotten.
//
// Each lane holds at most `max_waiting` calls waiting behind the running one; work whose
// caller has gone (its `abandoned` test says so) is dropped unrun and does not count. A
// running call cannot be stopped: it ends on its own (the network time-outs bound it)
// while its caller is already answered.
//
// Destruction stops the lanes: running work finishes, waiting work is destroyed unrun (so
// a captured responder still answers), and the threads are joined.
//
// Thread safety: submit() may be called from any thread; the destructor must not run on a
// lane's thread.
class AccountLanes {
 public:
  using Work = std::move_only_function<void()>;
  using Abandoned = std::function<bool()>;

  explicit AccountLanes(std::size_t max_waiting);
  ~AccountLanes();
  AccountLanes(const AccountLanes&) = delete;
  AccountLanes& operator=(const AccountLanes&) = delete;

  // Queues the work on the lane `key` (taking it from `work`), starting the lane's thread
  // if it has none. When the lane already holds `max_waiting` waiting calls, or the lanes
  // are stopping, returns false and leaves `work` to its owner, who answers the call.
  bool submit(const std::string& key, Work& work, Abandoned abandoned);

 private:
  struct Item {
    Work work;
    Abandoned abandoned;
  };
  struct Lane {
    std::deque<Item> waiting;
    std::thread thread;
  };

  void run_lane(const std::string& key);
  // Takes the next wanted item of the lane into `item`, or ends the lane (false). Items
  // dropped on the way are moved into `dropped`, to be destroyed outside the lock.
  bool next_item(const std::string& key, Item& item, std::vector<Item>& dropped);
  void join_finished();

  const std::size_t max_waiting_;
  std::mutex mutex_;  // guards lanes_, finished_ and stopping_
  std::map<std::string, Lane> lanes_;
  std::vector<std::thread> finished_;  // threads of lanes that went idle, joined later
  bool stopping_ = false;
};

}  // namespace wrenboxd
