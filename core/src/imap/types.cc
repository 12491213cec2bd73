#include "wrenbox_core/imap/types.h"

#include <fmt/format.h>

#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {

MailboxHash mailbox_hash(std::string_view full_name) { return siphash13(full_name); }

EnvelopeHash envelope_hash(uint64_t uid, std::string_view mailbox_full_name) {
  SipHasher13 hasher;
  hasher.write_u64_le(uid);
  hasher.write(mailbox_full_name);
  return hasher.finish();
}

AccountHash account_hash(std::string_view account_name) { return siphash13(account_name); }

namespace {
struct FlagName {
  uint32_t bit;
  std::string_view name;
};
constexpr FlagName kSystemFlags[] = {
    {flag_bits::replied, "\\Answered"}, {flag_bits::seen, "\\Seen"},       {flag_bits::trashed, "\\Deleted"},
    {flag_bits::draft, "\\Draft"},      {flag_bits::flagged, "\\Flagged"},
};
}  // namespace

uint32_t flags_from_imap(const std::vector<std::string>& imap_flags, std::vector<std::string>* keywords) {
  uint32_t bits = 0;
  for (const auto& flag : imap_flags) {
    bool known = false;
    for (const auto& system : kSystemFlags) {
      if (ascii_iequals(flag, system.name)) {
        bits |= system.bit;
        known = true;
      }
    }
    if (!known && keywords != nullptr && !ascii_iequals(flag, "\\Recent")) keywords->push_back(flag);
  }
  return bits;
}

std::optional<std::string_view> imap_flag_name(uint32_t bit) {
  for (const auto& system : kSystemFlags)
    if (system.bit == bit) return system.name;
  return std::nullopt;
}

std::string_view special_use_name(SpecialUse use) {
  switch (use) {
    case SpecialUse::normal: return "Normal";
    case SpecialUse::inbox: return "Inbox";
    case SpecialUse::archive: return "Archive";
    case SpecialUse::drafts: return "Drafts";
    case SpecialUse::flagged: return "Flagged";
    case SpecialUse::junk: return "Junk";
    case SpecialUse::sent: return "Sent";
    case SpecialUse::trash: return "Trash";
  }
  return "Normal";
}

void MailboxCountsCell::set(MailboxCounts counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

void MailboxCountsCell::clear() {
  std::lock_guard lock(mutex_);
  counts_.reset();
}

std::optional<MailboxCounts> MailboxCountsCell::get() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

Result<MailboxCounts> Mailbox::counts() const {
  if (counts_cell) {
    if (auto counts = counts_cell->get()) return *counts;
  }
  return fail(fmt::format("The server reported no message counts for mailbox `{}`", path));
}

std::string describe(const RefreshKind& kind) {
  struct Visitor {
    std::string operator()(const refresh::Update& e) const {
      return fmt::format("Update({}, {})", e.old_hash, e.envelope.hash);
    }
    std::string operator()(const refresh::Rename& e) const {
      return fmt::format("Rename({}, {})", e.old_hash, e.new_hash);
    }
    std::string operator()(const refresh::Create& e) const { return fmt::format("Create({})", e.envelope.hash); }
    std::string operator()(const refresh::Remove& e) const { return fmt::format("Remove({})", e.hash); }
    std::string operator()(const refresh::NewFlags& e) const {
      return fmt::format("NewFlags({}, {:#x})", e.hash, e.flags);
    }
    std::string operator()(const refresh::Rescan&) const { return "Rescan"; }
    std::string operator()(const refresh::Failure& e) const { return "Failure(" + e.text + ")"; }
    std::string operator()(const refresh::MailboxCreate&) const { return "MailboxCreate"; }
    std::string operator()(const refresh::MailboxDelete&) const { return "MailboxDelete"; }
    std::string operator()(const refresh::MailboxRename& e) const { return "MailboxRename(" + e.new_path + ")"; }
    std::string operator()(const refresh::MailboxSubscribe&) const { return "MailboxSubscribe"; }
    std::string operator()(const refresh::MailboxUnsubscribe&) const { return "MailboxUnsubscribe"; }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace wrenbox_core::imap
