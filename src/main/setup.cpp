#include "main/setup.h"

namespace tracker {

// Filled in with the tray, shortcuts and background threads.
Result<void> setup(shell::Application& /*app*/) { return {}; }

}  // namespace tracker
