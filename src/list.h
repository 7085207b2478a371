// list.h - listing mode: every entry as the walk meets it, with its sizes, method and time,
// and a total, on standard output. Entries are read past, decoded only where a streamed
// entry's end can be found no other way; nothing is written.
#pragma once

#include "run.h"

// Lists one entry; the archive stands after its local header signature.
int funcListLocalFileData(Run& run);
// The listing's heading and its closing total, on standard output.
void funcListHeading();
void funcListTotal(const Run& run);
