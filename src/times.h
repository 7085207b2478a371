// times.h - an entry's modification time, from the extended-timestamp extra field (0x5455,
// Unix seconds), the NTFS extra field (0x000a) or the local header's MS-DOS date and time.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

struct LFileHdr;

// False when no time the archive gives can be represented: the file keeps its time of writing.
bool funcEntryTime(const LFileHdr& hdr, const unsigned char* extra, size_t extraLen, struct timespec* ts);
