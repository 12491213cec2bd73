/*
 * Computes the hashes that identify mailboxes, envelopes and accounts, and converts mailbox names
 * between UTF-8 and IMAP's modified UTF-7. It also maps IMAP system flags to bits and back, and
 * turns refresh events into short texts. Decoding and encoding mirror each other: both collect
 * characters outside printable ASCII into UTF-16 runs written as "&...-". The only mutable state
 * is the cell of message counts, which takes its lock on each access and which Mailbox::counts
 * reads.
 */
#include "wrenbox_core/imap/types.h"

#include <fmt/format.h>

#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {

MailboxHash mailbox_hash(std::string_view full_name) { return siphash13(full_name); }

// The UID goes in first at a fixed width of eight bytes, so the digits of a UID and the start of a
// name cannot run together. Neither the account nor UIDVALIDITY takes part: the same UID in a
// mailbox of the same name gives the same hash in two accounts, and again after the server
// renumbers.
EnvelopeHash envelope_hash(uint64_t uid, std::string_view mailbox_full_name) {
  SipHasher13 hasher;
  hasher.write_u64_le(uid);
  hasher.write(mailbox_full_name);
  return hasher.finish();
}

AccountHash account_hash(std::string_view account_name) { return siphash13(account_name); }

namespace {

// Gives -1 for a character outside the alphabet, "/" and "=" included, which makes the caller
// reject the whole run.
int modified_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// One "&...-" run (without its delimiters): base64 with "," for "/", of UTF-16BE.
bool decode_shifted_run(std::string_view run, std::string& out) {
  std::vector<char16_t> units;
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : run) {
    int value = modified_base64_value(c);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    // Fewer than 16 bits wait between characters, so the 32-bit buffer has room; bits already
    // taken stay above bit_count until they are shifted out, and the mask hides them.
    if (bit_count >= 16) {
      bit_count -= 16;
      units.push_back(static_cast<char16_t>((bits >> bit_count) & 0xFFFF));
    }
  }
  // A whole run leaves fewer than six spare bits, all zero. "AOk" is 0, 14, 36, or 18 bits: one
  // unit 0x00E9 and two zero bits. Six or more spare bits would mean a superfluous character, and
  // a run of fewer than three characters yields no unit at all.
  if (units.empty() || bit_count >= 6 || (bits & ((1u << bit_count) - 1)) != 0) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it, and ++i below consumes both: 0xD83D
      // 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    // Printable ASCII must appear as itself, never shifted.
    if (c >= 0x20 && c <= 0x7E) return false;
    append_utf8(out, c);
  }
  return true;
}

// Strict: a raw byte outside printable ASCII, an "&" with no "-" after it or a malformed run fails
// the whole name, and no partial result gets out.
std::optional<std::string> decode_modified_utf7(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      continue;
    }
    // "-" is not in the base64 alphabet, so the first one after "&" ends the run. With nothing
    // between them, "&-" stands for a plain "&".
    size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
    } else if (!decode_shifted_run(name.substr(i + 1, end - i - 1), out)) {
      return std::nullopt;
    }
    // Leaves i on the closing "-"; the loop's own increment steps past it.
    i = end;
  }
  return out;
}

constexpr char kModifiedBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// One run of characters outside printable ASCII as "&...-": their UTF-16BE in base64 with
// "," for "/" and no padding.
void encode_shifted_run(const std::u16string& units, std::string& out) {
  out += '&';
  uint32_t bits = 0;
  int bit_count = 0;
  for (char16_t unit : units) {
    bits = (bits << 16) | unit;
    bit_count += 16;
    // At most four bits are left over from the unit before, so 20 bits are the most that wait
    // here.
    while (bit_count >= 6) {
      bit_count -= 6;
      out += kModifiedBase64[(bits >> bit_count) & 0x3F];
    }
  }
  // Fills the last character with zero bits on the right. For 0x00E9 the loop writes "AO" and
  // leaves 1001, which becomes 100100 = 36 = "k", so the run reads "&AOk-".
  if (bit_count > 0) out += kModifiedBase64[(bits << (6 - bit_count)) & 0x3F];
  out += '-';
}

}  // namespace

// Fails on the first invalid UTF-8 sequence. Neighbouring characters outside printable ASCII
// gather in one run rather than getting an "&...-" each.
std::optional<std::string> encode_modified_utf7(std::string_view name) {
  std::string out;
  std::u16string shifted;  // the run of characters outside printable ASCII so far
  while (!name.empty()) {
    auto decoded = decode_utf8(name);
    if (!decoded) return std::nullopt;
    name.remove_prefix(decoded->length);
    const char32_t c = decoded->code_point;
    if (c >= 0x20 && c <= 0x7E) {
      // The pending run must be written before the plain character is added, or the two would
      // change places in the name.
      if (!shifted.empty()) encode_shifted_run(shifted, out);
      shifted.clear();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
    } else if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800
      // + 0x3D and 0xDC00 + 0x200.
      shifted += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      shifted += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      shifted += static_cast<char16_t>(c);
    }
  }
  if (!shifted.empty()) encode_shifted_run(shifted, out);
  return out;
}

// Never fails: a name that is not modified UTF-7, such as one sent as raw UTF-8, is shown as it
// came after to_valid_utf8.
std::string display_mailbox_name(std::string_view server_name) {
  if (auto decoded = decode_modified_utf7(server_name)) return std::move(*decoded);
  return to_valid_utf8(server_name);
}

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

// System flags match in any letter case. Other flags are appended to keywords in the server's
// spelling, without clearing what the vector already holds, and a null keywords drops them.
// "\Recent" is left out of both results.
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

// Expects exactly one bit: a combination of bits, or a bit without a system flag, gives nullopt.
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
  // Reached only by a value outside the enumerators.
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

// A mailbox without a cell and one whose cell is empty give the same error, so the caller need not
// tell them apart.
Result<MailboxCounts> Mailbox::counts() const {
  if (counts_cell) {
    if (auto counts = counts_cell->get()) return *counts;
  }
  return fail(fmt::format("The server reported no message counts for mailbox `{}`", path));
}

// The visitor needs an overload for each alternative of RefreshKind, otherwise std::visit does not
// compile; a new kind of event needs its line here.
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
