/*
 * Turns a JSON value into a typed C++ value, or into an error text naming what was found and what
 * was wanted. The readers test the type before calling get, so a mismatch comes back through
 * std::expected and not as an exception from nlohmann. Their failure texts are all built on
 * describe, which quotes scalars and names arrays and objects by kind alone, however large they
 * are.
 */
#include "json_values.h"

#include "wrenbox_desktop/views.h"

namespace wrenbox_desktop_lib::json_values {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + json_text(value) + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + json_text(value) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + json_text(value) + "`";
    case nlohmann::json::value_t::string:
      // No backticks here: the JSON text already carries its own quotes and escapes.
      return "string " + json_text(value);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<uint64_t, std::string> read_unsigned(const nlohmann::json& value, uint64_t max,
                                                   std::string_view expected) {
  // JSON parsed from text holds non-negative integers as unsigned; values built in code
  // may hold them as signed.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
  // is_number_integer is also true for unsigned values, so those are ruled out first. The sign is
  // tested before the cast, since -1 would turn into 18446744073709551615.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(value.get<int64_t>()) <= max) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  // An integer that gets here is out of range, such as 65536 with a max of 65535.
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + describe(value) + ", expected " + std::string(expected));
  }
  return std::unexpected(invalid_type(value, expected));
}

std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace wrenbox_desktop_lib::json_values
