#pragma once

#include <string>
#include <string_view>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"

namespace wrenbox_core::account_store {

// Reads the text of an accounts file. Keys the model does not know are skipped; missing
// keys take their defaults; a value of the wrong type, out of range or otherwise unusable
// fails the whole read with a text that names the key and its line and column. Nothing is
// trimmed or validated here.
Result<AccountStoreFile> parse_accounts_toml(std::string_view text);

// Writes the whole model as TOML in a fixed order: the [daemon] table, then one
// [[accounts]] entry per account with its server tables, each table's keys in model order,
// absent optional values left out. Fails only for a value TOML cannot hold (text that is
// not UTF-8, a time-out above the largest signed 64-bit integer).
Result<std::string> write_accounts_toml(const AccountStoreFile& file);

}  // namespace wrenbox_core::account_store
