#include "wrenbox_core/imap/refresh_plan.h"

namespace wrenbox_core::imap {

RefreshPlan plan_refresh(const std::optional<SelectInfo>& recorded, const SelectInfo& server, bool listed) {
  if (!recorded || recorded->uidvalidity != server.uidvalidity) return RefreshPlan::full_pass;
  // A server that sends no UIDNEXT (0) says nothing about going back.
  const bool uids_went_back = server.uidnext != 0 && server.uidnext < recorded->uidnext;
  const bool with_modseq = recorded->highest_modseq > 0 && server.highest_modseq > 0;
  if (uids_went_back || (with_modseq && server.highest_modseq < recorded->highest_modseq))
    return RefreshPlan::verifying_pass;
  // Without mod-sequences an equal SELECT says nothing of flags changed meanwhile.
  if (!with_modseq) return listed ? RefreshPlan::catch_up : RefreshPlan::full_pass;
  if (server == *recorded) return RefreshPlan::unchanged;
  return RefreshPlan::catch_up;
}

bool unchanged_by_listing(const std::optional<SelectInfo>& recorded, const std::optional<SelectInfo>& listed) {
  return recorded && listed && plan_refresh(recorded, *listed, false) == RefreshPlan::unchanged;
}

}  // namespace wrenbox_core::imap
