// What the end-to-end rigs may set at run time: scripted dialog answers and a PAM configuration
// of their own.
#pragma once

#include <QString>

#include "lib/app.hpp"
#include "shell/shell_window.hpp"

namespace tess::shell {

// The file of pre-set dialog answers of the test rig, or empty. It is honoured only together with
// the loopback DevTools port, which already hands the whole page to the test driver, so it
// grants nothing that a normal run could be made to give.
QString preset_dialog_answers(bool remote_debugging);

// Takes the first line of the answers file: the path the dialog returns, empty for a cancelled
// dialog (also when the file is missing or has no line left).
QString take_preset_answer(const QString& answers_file);

// The rig's password answers (the next line of `preset_answers` for each prompt) and its PAM
// configuration, when it gives them.
void install_test_rig_answers(AppHandle& app, ShellWindow& window, const QString& preset_answers,
                              bool remote_debugging);

}  // namespace tess::shell
