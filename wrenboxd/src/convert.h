#pragma once

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_core/account_config.h"

// Store records into protocol records. Each conversion takes its record by value, moves
// its texts across and drops what the protocol does not carry; none can fail.
namespace wrenboxd {

// Only id, display name (empty when none) and identity: the server settings, and with
// them every password source, never leave the daemon.
wrenbox::v1::Account account(wrenbox_core::account_store::AccountConfig config);

}  // namespace wrenboxd
