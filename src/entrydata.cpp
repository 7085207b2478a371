// entrydata.cpp - the chunk reads of an entry's data and the data descriptors after it.
#include "entrydata.h"

#include <cstring>

namespace {

int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

int64_t funcChunkLength(int64_t consumed, int64_t compSize) {
  return minSize((consumed == 0 ? compSize : compSize - consumed) + kSyntheticLen, kBufSize);
}

int64_t funcReadChunk(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize) {
  const int64_t length = funcChunkLength(consumed, compSize);
  int64_t count;
  if (consumed == 0) {
    memcpy(run.gcInFileData, kSyntheticHdr, kSyntheticLen);
    count = run.fin.read(run.gcInFileData + kSyntheticLen, length - kSyntheticLen);
    if (count >= 0) count += kSyntheticLen;
  } else {
    count = run.fin.read(run.gcInFileData, length);
  }
  chunk_len = length;
  consumed += length;
  return count;
}

uint64_t funcDeclaredSize(const LFileHdr& hdr) {
  bool saysNothing = (hdr.flags & kFlagDescriptor) && hdr.uncompSize == 0;
  return saysNothing ? kNoBound : hdr.uncompSize;
}

// An entry that gives its sizes in the local header but sets flag bit 3 (Info-ZIP writing to
// a pipe, some Java writers) has its descriptor after the data, with or without signature,
// and the CRC-32 to check is the descriptor's: the header's is often 0. It is known by the
// sizes, which the header gave too.
bool funcTakeSizedDescriptor(Run& run, const LFileHdr& hdr, uint32_t* crc, bool consume) {
  DescriptorLayout d(hdr.zip64);
  size_t avail = 0;
  const unsigned char* b = run.fin.peek(static_cast<size_t>(d.signedLen()), &avail);
  if (!b) return false;
  auto sizesMatch = [&](const unsigned char* f) {
    return d.size(f + 4) == hdr.compSize && d.size(f + 4 + d.sizeLen) == hdr.uncompSize;
  };
  int64_t len = 0;
  if (static_cast<int64_t>(avail) >= d.signedLen() && getLe32(b) == kSigDataDescriptor && sizesMatch(b + 4)) {
    *crc = getLe32(b + 4);
    len = d.signedLen();
  } else if (static_cast<int64_t>(avail) >= d.plainLen() && sizesMatch(b)) {
    *crc = getLe32(b);
    len = d.plainLen();
  }
  if (len == 0 || !consume) return len != 0;
  unsigned char skip[24];
  return run.fin.read(skip, len) == len;
}

uint32_t funcExpectedCrc(Run& run, const LFileHdr& hdr, bool consume) {
  uint32_t want = hdr.crc32;
  if (hdr.flags & kFlagDescriptor) funcTakeSizedDescriptor(run, hdr, &want, consume);
  return want;
}

bool funcTakeAgreeingDescriptor(Run& run, bool zip64, const StreamTotals& t) {
  DescriptorLayout d(zip64);
  size_t avail = 0;
  const unsigned char* b = run.fin.peek(static_cast<size_t>(d.signedLen()), &avail);
  if (!b) return false;
  bool sig = avail >= 4 && getLe32(b) == kSigDataDescriptor;
  if (static_cast<int64_t>(avail) < (sig ? d.signedLen() : d.plainLen())) return false;
  int64_t used = sig && agrees(d, b + 4, t) ? d.signedLen() : agrees(d, b, t) ? d.plainLen() : 0;
  unsigned char skip[24];
  return used > 0 && run.fin.read(skip, used) == used;
}
