// witness.h - the central directory as a second witness in recovery: the pass that tries
// again, once the walk has ended, every entry the central directory names and the walk did not
// get out intact (from a regular file, read a second time; through a pipe, from the bytes the
// walk passed over and kept), and the naming of the lost entries nothing brings out.
#pragma once

#include <cstddef>

#include "walknotes.h"

struct Run;

// After recovery's walk, in a regular file: each central directory header whose entry did not
// come out intact is read again, and its entry tried at the offset it gives, through its local
// header when that is sound, else with the central header's name, method, flags, sizes and
// CRC-32, the data where the local header's lengths put it when its name is still there,
// else where the central header's do. Through a pipe, the same for the headers kept. What comes out
// is kept only when it is whole (held to the central header's CRC-32 and sizes); nothing that
// fails is written over anything. An entry recovered this way counts as intact, and the run
// is not whole.
void funcWitnessPass(Run& run);
// Through a pipe there is no second reading, but the central directory still says what the
// archive held: a central header whose entry the walk never met (or met only under another
// name, its local header damaged) is kept for the pass when its local header lies in the
// bytes the walk kept, and otherwise names the entry as lost. `rec` holds the header's bytes
// after its signature, `avail` of them.
void funcWitnessName(Run& run, const unsigned char* rec, size_t avail);
