/*
 * Hands the arguments to run, whose result becomes the exit status.
 */
#include "console/run.h"

int main(int argc, char** argv) { return zub::console::run(argc, argv); }
