#include "bin/runtime/src/program.hpp"

int main(int argc, char** argv) { return korvan::cli::program_main(argc, argv); }
