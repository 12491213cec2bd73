/*
 * Passes the process arguments unchanged to wrenboxctl::main, whose result becomes the exit
 * status.
 */
#include "entry.h"

int main(int argc, char** argv) { return wrenboxctl::main(argc, argv); }
