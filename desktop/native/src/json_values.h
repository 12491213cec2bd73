#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading typed values out of the front-end's JSON, with error texts that say what was
// found and what was expected ("invalid type: string \"10\", expected an unsigned 32-bit
// integer"). Shared by the argument reader and the account draft reader.
namespace wrenbox_desktop_lib::json_values {

// "string \"x\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence" or "map".
std::string describe(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// A string, unchanged.
std::expected<std::string, std::string> read_string(const nlohmann::json& value);

// An integer written without fraction or exponent, from 0 to `max`. A float is the wrong
// type; a negative or too large integer is the wrong value.
std::expected<uint64_t, std::string> read_unsigned(const nlohmann::json& value, uint64_t max,
                                                   std::string_view expected);

// true or false only.
std::expected<bool, std::string> read_bool(const nlohmann::json& value);

}  // namespace wrenbox_desktop_lib::json_values
