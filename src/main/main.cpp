// Program entry: the command line decides between the station's window and one
// headless operation, on real devices or, with --simulate, the simulated bench.
#include "cli/station.h"

int main(int argc, char* argv[]) { return varnel::cli::runStation(argc, argv); }
