#include "entry.h"

namespace wrenboxctl {

wrenbox_core::Status run_config(ConfigCommands) { return wrenbox_core::fail("config: pending"); }

}  // namespace wrenboxctl
