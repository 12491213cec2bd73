#include "wrenbox_core/mailbox_selector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "wrenbox_core/text.h"

namespace wrenbox_core {

Result<std::optional<size_t>> pick_mailbox(std::string_view selector, std::span<const SelectableMailbox> mailboxes) {
  const bool wants_inbox = ascii_iequals(selector, "inbox");
  const std::function<bool(const SelectableMailbox&)> rules[] = {
      [&](const SelectableMailbox& m) { return m.hash == selector; },
      [&](const SelectableMailbox& m) { return m.path == selector; },
      [&](const SelectableMailbox& m) { return !m.personal_path.empty() && m.personal_path == selector; },
      [&](const SelectableMailbox& m) { return ascii_iequals(m.path, selector); },
      [&](const SelectableMailbox& m) { return wants_inbox && m.inbox_use; },
      [&](const SelectableMailbox& m) { return ascii_iequals(m.name, selector); },
  };
  for (const auto& matches : rules) {
    std::vector<size_t> found;
    for (size_t i = 0; i < mailboxes.size(); ++i)
      if (matches(mailboxes[i])) found.push_back(i);
    if (found.size() == 1) return std::optional<size_t>(found.front());
    if (found.empty()) continue;
    const auto wins = [&](size_t i) { return mailboxes[i].wins_ties; };
    if (std::ranges::count_if(found, wins) == 1) return std::optional<size_t>(*std::ranges::find_if(found, wins));
    std::vector<std::string_view> paths;
    for (size_t i : found) paths.push_back(mailboxes[i].path);
    std::ranges::sort(paths);
    return fail(Error(fmt::format("Mailbox `{}` is ambiguous: {} share that name; give the whole path", selector,
                                  fmt::join(paths, ", ")),
                      Error::Kind::kInvalidInput));
  }
  return std::optional<size_t>();
}

}  // namespace wrenbox_core
