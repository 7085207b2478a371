// times.h - an entry's modification time, from the extended-timestamp extra field (0x5455,
// Unix seconds), the NTFS extra field (0x000a) or the local header's MS-DOS date and time.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

struct LFileHdr;

// The last MS-DOS date and time a run converted, and what they came to: an archive gives most
// of its entries one time or a few, and mktime reads the time zone again on every call.
struct DosTimeSeen {
  bool any = false;
  uint16_t date = 0;
  uint16_t time = 0;
  time_t t = 0;
};

// False when no time the archive gives can be represented: the file keeps its time of writing.
bool funcEntryTime(const LFileHdr& hdr, const unsigned char* extra, size_t extraLen, struct timespec* ts,
                   DosTimeSeen* seen = nullptr);
