// The desktop shell: single instance, the window with its web view, the bridge to the core.
#pragma once

namespace tess::shell {

// The whole process entry; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tess::shell
