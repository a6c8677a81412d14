/*
 * Runs start_with_passive_engine_waits before the shell starts, then returns the shell's result as
 * the exit code.
 */
#include "shell/shell.hpp"
#include "util/cpu.hpp"

int main(int argc, char** argv) {
  tess::start_with_passive_engine_waits();
  return tess::shell::run(argc, argv);
}
