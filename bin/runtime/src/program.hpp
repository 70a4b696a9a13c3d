#pragma once
// The program's start-up sequence: parse the command line, set up
// observability, build the asynchronous runtime, run the one command on it and
// turn the result into the exit status and the error report.

namespace korvan::cli {

// Returns the process exit status: 0 on success, 1 after an error report on
// standard error, 2 for a usage error (help/version give 0).
int program_main(int argc, char** argv);

}  // namespace korvan::cli
