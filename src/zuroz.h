// zuroz.h - the driver's routines: the archive walk, recovery's walk, the check of the first
// entry and the command line. The run's state is in run.h; record and entry readers live
// elsewhere, the reader and the helpers in ground.
#pragma once

#include "run.h"

// Reads a record signature; 0 and the little-endian value in *sig, or a failure status.
int funcReadLFileSig(Run& run, uint32_t* sig);
// Extraction mode: walks the archive record by record until a record fails; true when the
// archive was whole and every entry came out.
bool funcDecompress(Run& run);
// Recovery mode: the walk that never stops early; what it could not save is named. True when
// every entry came out intact, nothing was skipped and the archive was whole.
bool funcRecover(Run& run);
// Recovery's last line: what came out intact, damaged and skipped (after every other line).
void funcSayRecovered(const Run& run);
// Check mode: tests the archive's first entry.
int funcCheck(Run& run);
// Reads the 12 bytes of a data descriptor (without signature) into buf.
int funcReadDataDescripter(Run& run, unsigned char* buf);

// The whole command line: 0 when the run was whole, 1 when it was not, -1 for a wrong
// command line, a failed allocation or an archive that cannot be opened.
int zipsieveMain(int argc, char** argv);
