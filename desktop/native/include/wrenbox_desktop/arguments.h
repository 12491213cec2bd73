#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_desktop/account_draft.h"

// The arguments of one command call and the rules by which a command reads them.
namespace wrenbox_desktop_lib {

// What a window sent with a command: normally a JSON object of camelCase keys. Null (a
// call made without arguments) reads as an object without keys; any other JSON value is
// no set of arguments at all (see shape_error); raw bytes cannot be read at all.
//
// Thread safety: a value type.
class CommandArguments {
 public:
  static CommandArguments from_json(nlohmann::json value);
  static CommandArguments raw_bytes();

  bool is_raw() const { return !value_.has_value(); }
  // For arguments that are a JSON value but no object (an array, a string, a number, a
  // boolean): "Invalid arguments for command `<command>`: invalid type: <what came>,
  // expected an object of arguments". Nothing for an object and for raw bytes.
  std::optional<std::string> shape_error(std::string_view command) const;
  // The value under exactly this key, or null when the key is absent.
  const nlohmann::json* find(std::string_view key) const;

 private:
  explicit CommandArguments(std::optional<nlohmann::json> value) : value_(std::move(value)) {}

  std::optional<nlohmann::json> value_;  // absent for raw bytes
};

// Reads one command's arguments in the command's order and keeps the first failure: once
// a read has failed, later reads return empty values and change nothing, so a command
// reads all its arguments and then checks error() once. The error names the key and the
// command: "Invalid argument `limit` for command `list_threads`: invalid type: string
// \"10\", expected an unsigned 32-bit integer".
//
// Thread safety: one owner.
class ArgumentReader {
 public:
  ArgumentReader(std::string_view command, const CommandArguments& arguments)
      : command_(command), arguments_(arguments) {}

  std::string text(std::string_view key);
  // Absent and null are none.
  std::optional<std::string> optional_text(std::string_view key);
  uint32_t u32(std::string_view key);
  uint64_t u64(std::string_view key);
  bool boolean(std::string_view key);
  // Absent and null are none; false is a value.
  std::optional<bool> optional_boolean(std::string_view key);
  // An array of strings, the empty array included, in order.
  std::vector<std::string> texts(std::string_view key);
  AccountSettingsDraft account_draft(std::string_view key);

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value under the key, or null after recording why it cannot be read.
  const nlohmann::json* value(std::string_view key, bool optional);
  void record_error(std::string_view key, const std::string& reason);

  std::string command_;
  const CommandArguments& arguments_;
  std::optional<std::string> error_;
};

}  // namespace wrenbox_desktop_lib
