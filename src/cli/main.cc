/*
 * Hands the arguments to run, which ends the process itself.
 */
#include "cli/run.h"

int main(int argc, char** argv) { vep::run(argc, argv); }
