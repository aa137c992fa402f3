/*
 * Passes the arguments to main_entry, whose result becomes the exit status.
 */
#include "lifecycle/run.hpp"

int main(int argc, char** argv) { return kirvo::lifecycle::main_entry(argc, argv); }
