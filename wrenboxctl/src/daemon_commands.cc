#include "entry.h"

namespace wrenboxctl {

wrenbox_core::Status run_daemon(DaemonCommands, std::optional<std::string>) { return wrenbox_core::fail("daemon: pending"); }

}  // namespace wrenboxctl
