// The web engine's DevTools port is a TCP port on loopback that every local account can reach:
// whoever connects drives the page and every command it can call. Only a test rig's build opens
// it, on the rig's own variable; every build first takes away what would let the environment
// open it behind the application's back.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// The engine's command-line flags without any switch of the remote-debugging family
// ("--remote-debugging-port=…", "--remote-debugging-address=…", "-remote-debugging-pipe", …).
std::string without_remote_debugging_flags(std::string_view flags);

// Whether one command-line word is a switch of that family.
bool is_remote_debugging_switch(std::string_view word);

// Takes the switches of that family out of the program's own arguments (the web engine reads
// them there too), keeping the order of the rest; the new count.
int drop_remote_debugging_arguments(int argc, char** argv);

// Removes QTWEBENGINE_REMOTE_DEBUGGING and every remote-debugging switch in
// QTWEBENGINE_CHROMIUM_FLAGS from this process's environment; before the web engine starts.
void clear_remote_debugging_environment();

// Whether this build was made for the test rigs (CMake's TESSARINE_TEST_RIG option, off by
// default): only then do the rig's variables mean anything.
#ifdef TESSARINE_TEST_RIG
inline constexpr bool kTestRigBuild = true;
#else
inline constexpr bool kTestRigBuild = false;
#endif

// The gate of the DevTools port, run once before the web engine starts. Every build first clears
// what would let the environment open the port; then only a test rig's build (`test_rig`), and
// only for TESSARINE_REMOTE_DEBUGGING=127.0.0.1:PORT, hands that address to the engine. True
// when the port is to be opened.
bool configure_remote_debugging(bool test_rig = kTestRigBuild);

}  // namespace tess
