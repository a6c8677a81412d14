// The shell's own operations: native dialogs, the process, the window.
#pragma once

#include <QString>

#include <string>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "shell/window.hpp"

namespace tess::shell {

// Runs the shell operation `name` (a "shell_" name) and answers it; false for any other name,
// which then goes to the back end's dispatcher. With `preset_answers` set (the test rig), each
// dialog takes the next line of that file instead of opening.
bool run_shell_operation(MainWindow& window, AppHandle& app, const QString& preset_answers,
                         const std::string& name, const Payload& payload, const AnswerFn& answer);

}  // namespace tess::shell
