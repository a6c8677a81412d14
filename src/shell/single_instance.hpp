// One instance per user and data folder: a second launch on the same data hands over to the
// running one, which brings its window up.
#pragma once

#include <QLocalServer>
#include <QString>

#include "lib/app.hpp"
#include "shell/shell_window.hpp"

namespace tess::shell {

// The socket of the instance on these folders, in a folder only this user can enter; empty when
// there is no such private folder (every launch then runs on its own).
QString instance_socket(const Folders& folders);

// A second launch hands its arguments and folder to the running instance and ends; only to an
// instance that runs as the same user. False when there is none.
bool hand_over_to_running_instance(const QString& path, int argc, char** argv);

// Listens at `path` for second launches, each of which brings `window` up; the relaunch lets go
// of the socket first.
void serve_second_launches(QLocalServer& server, const QString& path, ShellWindow& window);

}  // namespace tess::shell
