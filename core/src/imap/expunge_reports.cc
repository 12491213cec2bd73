// Which of some messages the server's answers reported expunged.

#include "backend_parts.h"

namespace wrenbox_core::imap {

ExpungeReports::ExpungeReports(std::vector<uint64_t> uids)
    : uids_(std::move(uids)), asked_(uids_.begin(), uids_.end()) {}

void ExpungeReports::read(const std::vector<UntaggedResponse>& answer) {
  for (const auto& response : answer) read(response);
}

void ExpungeReports::read(const UntaggedResponse& response) {
  if (auto* fetch = std::get_if<FetchData>(&response.data); fetch && fetch->uid && fetch->sequence > 0) {
    if (asked_.contains(*fetch->uid) && !gone_.contains(*fetch->uid))
      numbers_[*fetch->uid] = fetch->sequence;
    return;
  }
  if (auto* count = std::get_if<CountData>(&response.data); count && count->kind == "EXPUNGE") {
    // Every message numbered after the expunged one moves down by one.
    for (auto it = numbers_.begin(); it != numbers_.end();) {
      if (it->second == count->number) {
        gone_.insert(it->first);
        it = numbers_.erase(it);
        continue;
      }
      if (it->second > count->number) --it->second;
      ++it;
    }
    return;
  }
  auto* other = std::get_if<OtherData>(&response.data);
  // VANISHED (EARLIER) tells of expunges from before this session's view: nothing now.
  if (!other || other->name != "VANISHED" || other->rest.starts_with("(")) return;
  if (auto vanished = parse_uid_list(other->rest))
    for (uint64_t uid : *vanished)
      if (asked_.contains(uid)) gone_.insert(uid);
  // A server that reports VANISHED reports no EXPUNGE; should one still come, the numbers
  // it would be read against may have moved, so it counts for none of ours.
  numbers_.clear();
}

std::vector<uint64_t> ExpungeReports::unreported() const {
  std::vector<uint64_t> left;
  for (uint64_t uid : uids_)
    if (!gone_.contains(uid)) left.push_back(uid);
  return left;
}

}  // namespace wrenbox_core::imap
