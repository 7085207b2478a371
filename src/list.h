// list.h - listing mode: every entry as the walk meets it, with its sizes, method and time,
// and a total, on standard output. Entries are read past, decoded only where a streamed
// entry's end can be found no other way; nothing is written.
#pragma once

#include "run.h"

// Lists one entry, its local header read, and ends it (an entry the names pass over is not
// listed, and has nothing to end).
int funcListLocalFileData(Run& run, Entry& entry);
// The listing's heading and its closing total, on standard output.
void funcListHeading();
void funcListTotal(const Run& run);
