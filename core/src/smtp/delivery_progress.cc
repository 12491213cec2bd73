#include "wrenbox_core/smtp/delivery_progress.h"

#include <algorithm>

namespace wrenbox_core::smtp {

bool DeliveryProgress::covers(std::string_view address) const {
  return std::find(delivered.begin(), delivered.end(), address) != delivered.end() ||
         std::any_of(refused.begin(), refused.end(), [&](const auto& entry) { return entry.address == address; });
}

std::vector<std::string> DeliveryProgress::refusals() const {
  std::vector<std::string> texts;
  for (const auto& entry : refused) texts.push_back(entry.refusal);
  return texts;
}

}  // namespace wrenbox_core::smtp
