/*
 * Hands argc and argv to run_varpi; its result is the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return run_varpi(argc, argv); }
