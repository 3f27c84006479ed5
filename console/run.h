// The console's entry: builds the application context on its own thread,
// wires managed state, command table and shell, and runs the main loop.
#pragma once

#include "console/webui/context/application_context.h"

namespace zub::console {

using ContextBuilder = webui::ApplicationContext (*)();

// Returns the exit status when the main loop ends. Start-up failures end the
// process with status 101 and a message on standard error.
int run(int argc, char** argv, ContextBuilder build_context = webui::build_application_context);

}  // namespace zub::console
