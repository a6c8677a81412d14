#include "shell/shell.hpp"

int main(int argc, char** argv) { return tess::shell::run(argc, argv); }
