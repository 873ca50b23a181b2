/*
 * Hands the command line straight to the program's entry point.
 */
#include "program.h"

int main(int argc, char** argv) { fernwick_desktop::program::program_main(argc, argv); }
