// SPDX-License-Identifier: MIT
#include "driver.h"

// Passes the command line to the driver unchanged; its result becomes the exit status.
int main(int argc, char** argv) { return Trelk_Main(argc, argv); }
