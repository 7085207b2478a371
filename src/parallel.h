// parallel.h - entries decoded ahead of the walk by a pool of threads. The walk goes on
// reading local headers in order; a deflated or stored entry whose sizes it knows, whose
// directory exists and whose header said nothing has its data read past (held, or left in
// the archive for the pool thread to read) and handed to the pool, which decodes it with
// ISA-L into a file without a name beside its name. The walk commits the entries in walk
// order: a file takes its name once every entry before it is named, or as soon as it is
// whole where no entry before it could take the same name, and the walk's own messages wait
// meanwhile. An entry ahead that does not prove itself (its CRC-32, its sizes, a write, its
// name) takes every later one back with it, names and all, and the walk reads the archive
// again from that entry's header, alone, as a run on one thread would: what a run leaves and
// says is that run's, entry for entry.
#pragma once

#include "records.h"
#include "run.h"

// Extraction's entry reader where the run has a pool (its local header read, the archive on
// its data): the entry goes ahead of the walk (and ends when the pool's thread has written
// it), or the walk extracts it itself once the entries ahead of it are settled. After one of
// them failed, the archive stands at that one's header again, for the walk to read, and the
// entry is dropped unended.
int funcReadEntryAhead(Run& run, Entry& entry);

// Recovery's and testing's entry reader where the run has a pool: as extraction's, with
// recovery's own reading of every entry the walk keeps (and of every entry taken back).
int funcRecoverEntryAhead(Run& run, Entry& entry);

// Waits for every entry in flight and commits them in walk order, then says what the walk
// said meanwhile. False when one of them failed: it and every later one are taken back,
// what the walk said since is forgotten, and the archive stands at that entry's header, to
// be read again by the walk itself.
bool funcSettleEntries(Run& run);

// Gives the run a pool when its mode and options allow one: extraction to files (d),
// recovery (r) or testing (t), from a regular file, on more than one thread, with the fast
// path, no output limit and no -n.
void funcOfferPool(Run& run);
