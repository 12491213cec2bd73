#include "wrenbox_core/smtp/delivery_progress.h"

#include <algorithm>

#include "wrenbox_core/smtp/recipient.h"

namespace wrenbox_core::smtp {

bool DeliveryProgress::covers(std::string_view address) const {
  return std::any_of(delivered.begin(), delivered.end(),
                     [&](const std::string& done) { return same_recipient(done, address); }) ||
         std::any_of(refused.begin(), refused.end(),
                     [&](const RefusedRecipient& entry) { return same_recipient(entry.address, address); });
}

std::vector<std::string> DeliveryProgress::refusals() const {
  std::vector<std::string> texts;
  for (const auto& entry : refused) texts.push_back(entry.refusal);
  return texts;
}

}  // namespace wrenbox_core::smtp
