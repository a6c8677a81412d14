#include "shell/shell.hpp"
#include "util/cpu.hpp"

int main(int argc, char** argv) {
  tess::restart_with_passive_engine_wait(argv);
  return tess::shell::run(argc, argv);
}
