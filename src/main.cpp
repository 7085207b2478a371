// main.cpp - the command-line tool: its main alone, over the library's driver (zuroz.cpp).
// The fuzz targets compile every source of this directory with a main of their own.
#include "zuroz.h"

#ifndef ZIPSIEVE_NO_MAIN
int main(int argc, char** argv) { return zipsieveMain(argc, argv); }
#endif
