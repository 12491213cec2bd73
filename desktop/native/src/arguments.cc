/*
 * Reads a command's JSON arguments into C++ values and keeps the first thing that went wrong.
 * CommandArguments holds either a JSON value or nothing, which stands for raw bytes;
 * ArgumentReader looks keys up through value() and converts what it finds. Once an error is
 * recorded, later reads return empty defaults, so a caller can read everything in a row and check
 * error() once before using any result.
 */
#include "wrenbox_desktop/arguments.h"

#include "json_values.h"

namespace wrenbox_desktop_lib {

// Null counts as an empty object, so a command sent without arguments passes shape_error, and a
// required key is then reported as missing.
CommandArguments CommandArguments::from_json(nlohmann::json value) {
  if (value.is_null()) value = nlohmann::json::object();
  return CommandArguments(std::move(value));
}

// Raw bytes pass here as well; value() rejects them once a key is read.
std::optional<std::string> CommandArguments::shape_error(std::string_view command) const {
  if (!value_ || value_->is_object()) return std::nullopt;
  return "Invalid arguments for command `" + std::string(command) +
         "`: " + json_values::invalid_type(*value_, "an object of arguments");
}

CommandArguments CommandArguments::raw_bytes() { return CommandArguments(std::nullopt); }

// The pointer refers into the held JSON and lasts no longer than it. Null covers raw bytes, a
// non-object and an absent key alike.
const nlohmann::json* CommandArguments::find(std::string_view key) const {
  if (!value_ || !value_->is_object()) return nullptr;
  auto found = value_->find(key);
  return found == value_->end() ? nullptr : &*found;
}

void ArgumentReader::record_error(std::string_view key, const std::string& reason) {
  if (!error_) error_ = "Invalid argument `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

// For a required key, nullptr means an error is recorded. For an optional one it can also mean
// absent or null.
const nlohmann::json* ArgumentReader::value(std::string_view key, bool optional) {
  if (error_) return nullptr;
  if (arguments_.is_raw()) {
    record_error(key, "the arguments arrived as raw bytes, not as a JSON object");
    return nullptr;
  }
  const auto* found = arguments_.find(key);
  if (found == nullptr && !optional) record_error(key, "missing required key `" + std::string(key) + "`");
  // A null under a required key is returned as found, so the caller's conversion judges it and it
  // is not called missing.
  if (found != nullptr && found->is_null() && optional) return nullptr;
  return found;
}

std::string ArgumentReader::text(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return {};
  auto text = json_values::read_string(*found);
  if (!text) record_error(key, text.error());
  return text.value_or("");
}

std::optional<std::string> ArgumentReader::optional_text(std::string_view key) {
  const auto* found = value(key, true);
  if (found == nullptr) return std::nullopt;
  auto text = json_values::read_string(*found);
  if (!text) {
    record_error(key, json_values::invalid_type(*found, "a string or null"));
    return std::nullopt;
  }
  return std::move(*text);
}

uint32_t ArgumentReader::u32(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return 0;
  auto number = json_values::read_unsigned(*found, UINT32_MAX, "an unsigned 32-bit integer");
  if (!number) record_error(key, number.error());
  // The UINT32_MAX bound passed above is what lets this cast keep the whole number.
  return static_cast<uint32_t>(number.value_or(0));
}

uint64_t ArgumentReader::u64(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return 0;
  auto number = json_values::read_unsigned(*found, UINT64_MAX, "an unsigned 64-bit integer");
  if (!number) record_error(key, number.error());
  return number.value_or(0);
}

bool ArgumentReader::boolean(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return false;
  auto flag = json_values::read_bool(*found);
  if (!flag) record_error(key, flag.error());
  return flag.value_or(false);
}

std::optional<bool> ArgumentReader::optional_boolean(std::string_view key) {
  const auto* found = value(key, true);
  if (found == nullptr) return std::nullopt;
  auto flag = json_values::read_bool(*found);
  if (!flag) {
    record_error(key, json_values::invalid_type(*found, "a boolean or null"));
    return std::nullopt;
  }
  return *flag;
}

std::vector<std::string> ArgumentReader::texts(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return {};
  if (!found->is_array()) {
    record_error(key, json_values::invalid_type(*found, "a sequence of strings"));
    return {};
  }
  std::vector<std::string> list;
  for (size_t i = 0; i < found->size(); ++i) {
    auto text = json_values::read_string((*found)[i]);
    // One bad element discards the list: for ["a", 5] the error ends in "at index 1" and the
    // result is empty.
    if (!text) {
      record_error(key, text.error() + " at index " + std::to_string(i));
      return {};
    }
    list.push_back(std::move(*text));
  }
  return list;
}

AccountSettingsDraft ArgumentReader::account_draft(std::string_view key) {
  const auto* found = value(key, false);
  if (found == nullptr) return {};
  auto draft = read_account_settings_draft(*found);
  if (!draft) {
    record_error(key, draft.error());
    return {};
  }
  return std::move(*draft);
}

}  // namespace wrenbox_desktop_lib
