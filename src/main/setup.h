#pragma once
// The setup hook: called once on the main thread when the event loop is ready and the main window exists.

#include "json/result.h"

namespace tracker::shell {
class Application;
}

namespace tracker {

// Finds and creates the data folder, loads tracker.json, builds and registers the shared App, and starts the
// tray, the shortcuts and the background threads. A failure ends the program.
Result<void> setup(shell::Application& app);

}  // namespace tracker
