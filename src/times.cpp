// times.cpp - the modification time an entry's local header gives. The extra fields that
// carry Unix or NTFS times win over the MS-DOS fields, which hold local time in 2-second
// steps and nothing before 1980.
#include "times.h"

#include "records.h"

namespace {

constexpr uint16_t kExtendedTimestamp = 0x5455;
constexpr uint16_t kNtfsTimes = 0x000a;
// NTFS times count 100-nanosecond steps from 1601-01-01; Unix seconds start 11644473600 s later.
constexpr int64_t kNtfsToUnix = 11644473600LL;

// The data of the first extra field with this id, and its length.
const unsigned char* findField(const unsigned char* p, size_t len, uint16_t want, size_t* size) {
  while (len >= 4) {
    uint16_t id = getLe16(p);
    size_t n = getLe16(p + 2);
    if (n > len - 4) return nullptr;
    if (id == want) {
      *size = n;
      return p + 4;
    }
    p += 4 + n;
    len -= 4 + n;
  }
  return nullptr;
}

// 0x5455: a flags byte, then the modification time (bit 0) as signed 32-bit Unix seconds.
bool extendedTimestamp(const unsigned char* f, size_t n, struct timespec* ts) {
  if (n < 5 || !(f[0] & 1)) return false;
  ts->tv_sec = static_cast<int32_t>(getLe32(f + 1));
  ts->tv_nsec = 0;
  return true;
}

// 0x000a: 4 reserved bytes, then tagged attributes; tag 1 (24 bytes) holds the modification,
// access and creation times.
bool ntfsTimes(const unsigned char* f, size_t n, struct timespec* ts) {
  for (size_t at = 4; at + 4 <= n;) {
    uint16_t tag = getLe16(f + at);
    size_t size = getLe16(f + at + 2);
    if (at + 4 + size > n) return false;
    if (tag == 1 && size >= 8) {
      uint64_t t = getLe32(f + at + 4) | static_cast<uint64_t>(getLe32(f + at + 8)) << 32;
      ts->tv_sec = static_cast<time_t>(static_cast<int64_t>(t / 10000000) - kNtfsToUnix);
      ts->tv_nsec = static_cast<long>(t % 10000000) * 100;
      return true;
    }
    at += 4 + size;
  }
  return false;
}

bool dosTime(uint16_t date, uint16_t time, struct timespec* ts, DosTimeSeen* seen) {
  if (seen && seen->any && seen->date == date && seen->time == time) {
    ts->tv_sec = seen->t;
    ts->tv_nsec = 0;
    return true;
  }
  struct tm tm {};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0xF) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return false;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  if (seen) *seen = {true, date, time, t};
  ts->tv_sec = t;
  ts->tv_nsec = 0;
  return true;
}

}  // namespace

bool funcEntryTime(const LFileHdr& hdr, const unsigned char* extra, size_t extraLen, struct timespec* ts,
                   DosTimeSeen* seen) {
  size_t n = 0;
  if (extra) {
    if (const unsigned char* f = findField(extra, extraLen, kExtendedTimestamp, &n); f && extendedTimestamp(f, n, ts))
      return true;
    if (const unsigned char* f = findField(extra, extraLen, kNtfsTimes, &n); f && ntfsTimes(f, n, ts)) return true;
  }
  return dosTime(hdr.modDate, hdr.modTime, ts, seen);
}
