// gauge-rig: look at, run and click a gauge module without the simulator.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return rig::cli::run(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
