// extract_scan.cpp - recovery's search for records: whether a record the walk can trust starts
// at a place, the scan forward to the next one, and the first one inside the bytes an entry's
// damaged data left in the buffer.
#include <algorithm>
#include <cstring>

#include "extract_rooms.h"

// Methods the tool decodes or can at least name: the ZIP format's list. Any other number in
// a header is damage, whatever the entry holds.
bool knownMethod(uint16_t m) {
  return m <= 10 || m == 12 || m == 14 || m == 16 || m == 18 || m == 19 || m == 20 || (m >= 93 && m <= 99);
}

// A local header is plausible when its fixed fields make sense: a known method, a name of at
// least one byte without zero bytes, and where the archive's size is known, data that fits
// in what is left of it (unless the sizes follow the data). The central directory and end
// records are taken on their signature and lengths, so that damage just before the central
// directory does not pass it over as garbage.
int funcPlausibleRecord(const unsigned char* p, int64_t avail, bool atEnd, int64_t remaining) {
  auto need = [&](int64_t n) { return avail >= n ? 1 : atEnd ? 0 : static_cast<int>(-n); };
  if (int r = need(4); r != 1) return r;
  uint32_t sig = getLe32(p);
  if (sig == kSigLocalHdr) {
    if (int r = need(30); r != 1) return r;
    uint16_t method = getLe16(p + 8);
    uint32_t compSize = getLe32(p + 18);
    uint16_t nameLen = getLe16(p + 26);
    uint16_t extraLen = getLe16(p + 28);
    bool streamed = getLe16(p + 6) & kFlagDescriptor;
    if (!knownMethod(method) || nameLen == 0) return 0;
    if (int r = need(30 + nameLen); r != 1) return r;
    if (memchr(p + 30, 0, nameLen)) return 0;
    if (remaining >= 0 && !streamed && compSize != kZip64Marker &&
        30 + nameLen + extraLen + static_cast<int64_t>(compSize) > remaining)
      return 0;
    return 1;
  }
  if (sig == kSigCentralHdr) {
    if (int r = need(46); r != 1) return r;
    int64_t len = 46 + getLe16(p + 28) + getLe16(p + 30) + getLe16(p + 32);
    return getLe16(p + 28) > 0 && (remaining < 0 || len <= remaining);
  }
  if (sig == kSigEndOfCentralDir) {
    if (int r = need(22); r != 1) return r;
    return remaining < 0 || 22 + getLe16(p + 20) <= remaining;
  }
  if (sig == kSigDigitalSig) {
    if (int r = need(6); r != 1) return r;
    return remaining < 0 || 6 + getLe16(p + 4) <= remaining;
  }
  return sig == kSigZip64End || sig == kSigZip64Locator;
}

bool funcDescriptorHere(Run& run) {
  size_t avail = 0;
  const unsigned char* p = run.fin.peek(4, &avail);
  return p && avail == 4 && getLe32(p) == kSigDataDescriptor;
}

int funcPlausibleHere(Run& run, bool checkSizes) {
  int64_t size = checkSizes ? run.fin.sizeIfKnown() : -1;
  int64_t remaining = size < 0 ? -1 : size - static_cast<int64_t>(run.fin.offset());
  size_t want = 4;
  for (;;) {
    size_t avail = 0;
    const unsigned char* p = run.fin.peek(want, &avail);
    if (!p) return 0;
    int r = funcPlausibleRecord(p, static_cast<int64_t>(avail), avail < want, remaining);
    if (r >= 0) return r;
    want = static_cast<size_t>(-r);
  }
}

// The scan reads the archive a chunk at a time and tests every "PK" in it. A record that
// starts too near a full chunk's end to be judged is tested again at the start of the next
// chunk: the bytes from there on are handed back for it. With `keepAs`, the bytes passed over
// are a stored entry's data of unknown length, and are written to its file.
int64_t funcScanForward(Run& run, Entry* keepAs, uint32_t* crc) {
  uint64_t start = run.fin.offset();
  int64_t size = run.fin.sizeIfKnown();
  bool create = true;
  // Through a pipe, recovery keeps what it passes over: the central directory may name an
  // entry whose header was in it.
  const bool hold = !keepAs && run.mode.recover && !run.fin.seekable();
  auto pass = [&](int64_t upto) {
    if (hold) run.witness.hold(run.fin.offset() - static_cast<uint64_t>(upto), run.gcInFileData, static_cast<size_t>(upto));
    if (!keepAs) return;
    if (writeStored(run, keepAs->nm(), create, static_cast<int64_t>(run.fin.offset() - start), run.gcInFileData, upto) != 0)
      keepAs->notWritten = true;
    *crc = crc32Update(*crc, run.gcInFileData, static_cast<size_t>(upto));
    create = false;
  };
  for (;;) {
    ChunkFeed feed(run);
    int64_t p = 0;
    for (;;) {
      while (feed.filled() - p < 4 && feed.canGrow())
        if (feed.more() < 0) return -1;
      int64_t avail = feed.filled() - p;
      if (avail < 4) break;
      const void* hit = memmem(run.gcInFileData + p, static_cast<size_t>(avail), "PK", 2);
      if (!hit) {
        p = feed.filled() - 1;  // a "P" at the very end may start a record
        continue;
      }
      p = static_cast<const unsigned char*>(hit) - run.gcInFileData;
      int r;
      for (;;) {
        avail = feed.filled() - p;
        int64_t at = static_cast<int64_t>(run.fin.offset()) - avail;
        r = funcPlausibleRecord(run.gcInFileData + p, avail, !feed.canGrow(), size < 0 ? -1 : size - at);
        if (r >= 0 || !feed.canGrow()) break;
        if (feed.more() < 0) return -1;
      }
      if (r == 1) {
        run.fin.unread(run.gcInFileData + p, feed.filled() - p);
        pass(p);
        return static_cast<int64_t>(run.fin.offset() - start);
      }
      if (r < 0) break;
      p++;
    }
    if (feed.ended()) {
      pass(feed.filled());
      return static_cast<int64_t>(run.fin.offset() - start);
    }
    run.fin.unread(run.gcInFileData + p, feed.filled() - p);
    pass(p);
  }
}

// Damage in a streamed entry's data may be found only after the decoder has read on through
// the entries that follow it (damaged deflate data can decode as something for kilobytes), or
// not at all when it falls into step with a later entry's stream and takes that one's
// descriptor for its own. So the walk goes on at the first record inside the bytes the buffer
// still holds from the start of the entry's data (or of its last chunk), where there is one;
// true when the archive now stands on it.
bool resumeInsideData(Run& run) {
  int64_t after = 0;
  const int64_t held = run.fin.heldFrom(run.gcInFileData, &after);
  if (held <= 0) return false;
  const int64_t size = run.fin.sizeIfKnown();
  const uint64_t base = run.fin.offset() - static_cast<uint64_t>(held);  // where the buffer's first byte lies
  const unsigned char* buf = run.gcInFileData;
  const int64_t scanEnd = std::min(held + after, held + 3);  // a record starts before the current position
  for (int64_t p = 0; p + 2 <= scanEnd;) {
    const void* hit = memmem(buf + p, static_cast<size_t>(scanEnd - p), "PK", 2);
    if (!hit) break;
    p = static_cast<const unsigned char*>(hit) - buf;
    if (p >= held) break;
    uint32_t sig = p + 4 <= held + after ? getLe32(buf + p) : 0;
    bool record = sig == kSigLocalHdr || sig == kSigCentralHdr || sig == kSigEndOfCentralDir;
    int64_t remaining = size < 0 ? -1 : size - static_cast<int64_t>(base + static_cast<uint64_t>(p));
    if (record && funcPlausibleRecord(buf + p, held + after - p, false, remaining) == 1)
      return run.fin.unread(run.gcInFileData + p, held - p) == 0;
    p++;
  }
  return false;
}
