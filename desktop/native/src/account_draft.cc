/*
 * Turns the JSON form of an account draft into an AccountSettingsDraft, or into the text of the
 * first error met. Each record type has a table of Field entries that pair a JSON key with a
 * reader storing into one member. read_record chooses between the object and the array form, and
 * both walk that table. A nested record is a field whose reader calls read_record again with its
 * own table. The tables are function-local statics, built on first use and not changed afterwards.
 */
#include "wrenbox_desktop/account_draft.h"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "json_values.h"

namespace wrenbox_desktop_lib {
namespace {

using json_values::invalid_type;
using nlohmann::json;

// One row of a record's table. The position of a row matters as well as its key, because the array
// form is read by position.
template <typename Record>
struct Field {
  std::string_view key;
  // Looked at only in the object form; an array must have an element for each row, required or
  // not.
  bool required;
  // An empty result means success, so a caller's `if (auto error = ...)` enters its branch on
  // failure.
  std::function<std::optional<std::string>(const json&, Record&)> read;
};

// Field readers: each stores the value or returns the error text.
template <typename Record>
Field<Record> text_field(std::string_view key, std::string Record::*member) {
  return {key, true, [member](const json& value, Record& record) -> std::optional<std::string> {
            auto text = json_values::read_string(value);
            if (!text) return text.error();
            record.*member = std::move(*text);
            return std::nullopt;
          }};
}

template <typename Record>
Field<Record> bool_field(std::string_view key, bool Record::*member) {
  return {key, true, [member](const json& value, Record& record) -> std::optional<std::string> {
            auto flag = json_values::read_bool(value);
            if (!flag) return flag.error();
            record.*member = *flag;
            return std::nullopt;
          }};
}

template <typename Record>
Field<Record> port_field(std::string_view key, uint16_t Record::*member) {
  return {key, true, [member](const json& value, Record& record) -> std::optional<std::string> {
            // UINT16_MAX is passed as the limit because the cast below would otherwise wrap: 65536
            // would become port 0.
            auto port = json_values::read_unsigned(value, UINT16_MAX, "an unsigned 16-bit integer");
            if (!port) return port.error();
            record.*member = static_cast<uint16_t>(*port);
            return std::nullopt;
          }};
}

// Declared ahead of its definition because record_field needs it, while the definition relies on
// the object and array readers further down.
template <typename Record>
std::expected<Record, std::string> read_record(const json& value, std::string_view name,
                                               std::span<const Field<Record>> fields);

// The reader keeps a view of the name and a span of the nested table, not copies, so both must
// outlive the field; string literals and the static tables do. A nested error is passed on without
// the outer key: an `imap` object lacking its port gives just "missing field `serverPort`".
template <typename Record, typename Nested>
Field<Record> record_field(std::string_view key, Nested Record::*member, std::string_view name,
                           std::span<const Field<Nested>> fields) {
  return {key, true, [member, name, fields](const json& value, Record& record) -> std::optional<std::string> {
            auto nested = read_record<Nested>(value, name, fields);
            if (!nested) return nested.error();
            record.*member = std::move(*nested);
            return std::nullopt;
          }};
}

// Values are read first and absent keys looked for afterwards, so a value of the wrong type is
// reported ahead of a missing field. Keys that match no row are ignored.
template <typename Record>
std::expected<Record, std::string> read_object(const json& object, std::span<const Field<Record>> fields) {
  // Value-initialised, so a field that may be absent keeps its default.
  Record record{};
  std::vector<bool> present(fields.size(), false);
  // nlohmann::json keeps object members sorted by key, which is the order they are visited.
  for (const auto& [key, member] : object.items()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (auto error = fields[i].read(member, record)) return std::unexpected(std::move(*error));
      present[i] = true;
    }
  }
  // Goes in table order, unlike the loop above: an empty object for an account gives "missing
  // field `id`", as `originalId` comes first but is not required.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !present[i]) {
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return record;
}

// Element i belongs to row i, so `["raw", "x"]` read with the password table sets source to "raw"
// and value to "x". Reordering a table changes what an array means.
template <typename Record>
std::expected<Record, std::string> read_array(const json& array, std::string_view name,
                                              std::span<const Field<Record>> fields) {
  const auto count = std::to_string(fields.size());
  // Both length checks come before any element is read, which keeps `array[i]` in range below. A
  // one-element password array gives "invalid length 1, expected struct PasswordSettingsDraft with
  // 2 elements".
  if (array.size() < fields.size()) {
    return std::unexpected("invalid length " + std::to_string(array.size()) + ", expected struct " + std::string(name) +
                           " with " + count + " elements");
  }
  if (array.size() > fields.size()) {
    return std::unexpected("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
  }
  Record record{};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (auto error = fields[i].read(array[i], record)) return std::unexpected(std::move(*error));
  }
  return record;
}

template <typename Record>
std::expected<Record, std::string> read_record(const json& value, std::string_view name,
                                               std::span<const Field<Record>> fields) {
  if (value.is_object()) return read_object(value, fields);
  if (value.is_array()) return read_array(value, name, fields);
  return std::unexpected(invalid_type(value, "struct " + std::string(name)));
}

const std::vector<Field<ImapSettingsDraft>>& imap_fields() {
  static const std::vector<Field<ImapSettingsDraft>> fields = {
      text_field("serverHostname", &ImapSettingsDraft::server_hostname),
      text_field("serverUsername", &ImapSettingsDraft::server_username),
      port_field("serverPort", &ImapSettingsDraft::server_port),
      bool_field("useTls", &ImapSettingsDraft::use_tls),
      bool_field("useStarttls", &ImapSettingsDraft::use_starttls),
  };
  return fields;
}

const std::vector<Field<SmtpSettingsDraft>>& smtp_fields() {
  static const std::vector<Field<SmtpSettingsDraft>> fields = {
      text_field("serverHostname", &SmtpSettingsDraft::server_hostname),
      text_field("serverUsername", &SmtpSettingsDraft::server_username),
      port_field("serverPort", &SmtpSettingsDraft::server_port),
      text_field("security", &SmtpSettingsDraft::security),
      bool_field("requireAuth", &SmtpSettingsDraft::require_auth),
      bool_field("saveSent", &SmtpSettingsDraft::save_sent),
      text_field("sentMailbox", &SmtpSettingsDraft::sent_mailbox),
  };
  return fields;
}

// Both keys must be present even when the password is to stay as it is; that is said with an empty
// `value`, which password_from_draft takes as keeping the stored one.
const std::vector<Field<PasswordSettingsDraft>>& password_fields() {
  static const std::vector<Field<PasswordSettingsDraft>> fields = {
      text_field("source", &PasswordSettingsDraft::source),
      text_field("value", &PasswordSettingsDraft::value),
  };
  return fields;
}

// An absent key and an explicit null come to the same thing: no original id, which means a new
// account.
Field<AccountSettingsDraft> original_id_field() {
  return {"originalId", false, [](const json& value, AccountSettingsDraft& draft) -> std::optional<std::string> {
            if (value.is_null()) {
              draft.original_id.reset();
              return std::nullopt;
            }
            auto text = json_values::read_string(value);
            // Replaces the reader's own error, so that the message also names null as allowed.
            if (!text) return invalid_type(value, "a string or null");
            draft.original_id = std::move(*text);
            return std::nullopt;
          }};
}

const std::vector<Field<AccountSettingsDraft>>& account_fields() {
  // The nested tables are complete before this one is, so they are also destroyed after it and the
  // spans held here stay valid. In the array form an account has seven elements, the first being
  // the original id or null.
  static const std::vector<Field<AccountSettingsDraft>> fields = {
      original_id_field(),
      text_field("id", &AccountSettingsDraft::id),
      text_field("displayName", &AccountSettingsDraft::display_name),
      text_field("identity", &AccountSettingsDraft::identity),
      record_field<AccountSettingsDraft, ImapSettingsDraft>("imap", &AccountSettingsDraft::imap, "ImapSettingsDraft",
                                                            imap_fields()),
      record_field<AccountSettingsDraft, SmtpSettingsDraft>("smtp", &AccountSettingsDraft::smtp, "SmtpSettingsDraft",
                                                            smtp_fields()),
      record_field<AccountSettingsDraft, PasswordSettingsDraft>("password", &AccountSettingsDraft::password,
                                                                "PasswordSettingsDraft", password_fields()),
  };
  return fields;
}

}  // namespace

std::expected<AccountSettingsDraft, std::string> read_account_settings_draft(const json& value) {
  return read_record<AccountSettingsDraft>(value, "AccountSettingsDraft", account_fields());
}

}  // namespace wrenbox_desktop_lib
