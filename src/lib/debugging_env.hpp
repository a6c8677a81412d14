// The web engine's DevTools port is a TCP port on loopback that every local account can reach:
// whoever connects drives the page and every command it can call. Only a test rig's build opens
// it, on the rig's own variable; every build first takes away what would let the environment
// open it behind the application's back.
#pragma once

#include <string_view>

#include "lib/info.hpp"

namespace tess {

// Whether the engine's command-line flags, read as the engine reads them (quotes taken away, a
// word split by quotes joined again), hold a switch of the remote-debugging family
// ("--remote-debugging-port=…", "-remote-debugging-pipe", `"--remote-debugging-address=…"`, …).
bool flags_open_remote_debugging(std::string_view flags);

// Whether one command-line word is a switch of that family.
bool is_remote_debugging_switch(std::string_view word);

// Takes the switches of that family out of the program's own arguments (the web engine reads
// them there too), keeping the order of the rest; the new count.
int drop_remote_debugging_arguments(int argc, char** argv);

// Removes QTWEBENGINE_REMOTE_DEBUGGING from this process's environment, and
// QTWEBENGINE_CHROMIUM_FLAGS as a whole when it holds a remote-debugging switch; before the web
// engine starts.
void clear_remote_debugging_environment();

// The gate of the DevTools port, run once before the web engine starts. Every build first clears
// what would let the environment open the port; then only a test rig's build (`test_rig`), and
// only for TESSARINE_REMOTE_DEBUGGING=127.0.0.1:PORT, hands that address to the engine. True
// when the port is to be opened.
bool configure_remote_debugging(bool test_rig = kTestRigBuild);

}  // namespace tess
