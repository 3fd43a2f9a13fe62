/*
 * Hands argc and argv to RunMrpatch and exits with whatever code it returns.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return RunMrpatch(argc, argv); }
