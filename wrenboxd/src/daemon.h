#pragma once

#include "cli.h"
#include "shutdown_signal.h"
#include "wrenbox_core/error.h"

namespace wrenboxd {

// Installs the process logger (WRENBOX_LOG, WRENBOX_LOG_STYLE) and routes the RPC
// libraries' own log lines through it. Called once, first.
void initialize_logging();

// The daemon's main body: builds every long-lived object in order, serves until a stop
// signal, drains the calls in progress and returns. Everything it built is torn down
// before it returns, so the caller reports the outcome last.
wrenbox_core::Status run_daemon(const Cli& cli, ShutdownSignal& signals);

}  // namespace wrenboxd
