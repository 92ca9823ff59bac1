#pragma once
// Hand-off to the thread that runs the GTK main loop (the thread that built the application).

#include <functional>

namespace tracker::shell {

// Runs fn on the next turn of the main loop, even when called on the main thread.
void defer_on_main(std::function<void()> fn);

// Hands fn to the main thread; runs it at once when already there.
void invoke_on_main(std::function<void()> fn);

}  // namespace tracker::shell
