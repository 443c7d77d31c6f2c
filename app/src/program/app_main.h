#pragma once

namespace qk::app {

// The program: hands the runtime what start-up needs, builds the compiled configuration
// (exit code 101 when it cannot be built), builds the application on the real desktop and
// runs its event loop on this thread until the program ends. Never returns.
[[noreturn]] void app_main(int argc, char** argv);

}  // namespace qk::app
