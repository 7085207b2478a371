// fastpath.cpp - the fast path of deflated entries of known size. ISA-L decodes the entry's
// data chunk by chunk, in the chunks zlib would read, into the entry's file. Its output is
// the entry's only when everything agrees: the final deflate block ends on the data's last
// byte, the output is as long as the header declares and its CRC-32 is the archive's. Then
// zlib would have produced the same bytes and said nothing, and the entry is done. Anything
// else (damage, a wrong size, a failed write, a cut archive, a stream zlib would refuse) and
// the attempt leaves no trace: the file is removed, the archive goes back to where the data
// begins, and zlib decodes the entry with every word it says today.
#include "fastpath.h"

#include <cstring>

#include "decoder.h"

namespace {

int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

// How far the attempt got, to be taken back when it fails.
struct Attempt {
  uint64_t dataStart;
  int64_t firstRead = -1;  // archive bytes of the first chunk, while it is the only one read
  bool created = false;
};

// One output block of up to kBufSize bytes, decoded slice by slice (the CRC-32 reads each
// slice while it is in cache), as zlib's block would end: full, the input used up, the
// stream's end, or an error; false on an error or output past the declared size.
bool fillBlock(Run& run, Decoder& dec, DecodeIo& io, Tally& t, int64_t* n, bool* end) {
  *n = 0;
  for (;;) {
    int64_t room = minSize(minSize(kSlice, kBufSize - *n), static_cast<int64_t>(t.bound + 1 - t.size));
    io.next_out = run.gcOutFileData + *n;
    io.avail_out = static_cast<size_t>(room);
    DecodeResult r = dec.decode(io);
    int64_t produced = room - static_cast<int64_t>(io.avail_out);
    t.add(run.gcOutFileData + *n, produced);
    *n += produced;
    if (r == DecodeResult::kError || t.size > t.bound) return false;
    if (r == DecodeResult::kEnd) {
      *end = true;
      return true;
    }
    if (*n == kBufSize || io.avail_out != 0) return true;
  }
}

// Writes a block to the entry's file, creating it with the first; nothing is said.
bool writeQuietly(Run& run, const char* name, Attempt& a, int64_t n) {
  if (!run.mode.writes) return true;
  if (!a.created) {
    if (run.out.create(run.dirs, name) != 0) return false;
    a.created = true;
  }
  return run.out.write(run.gcOutFileData, n) == 0;
}

// Decodes all the entry's data; true when it proved to be the entry's.
bool decodeAll(Run& run, const LFileHdr& hdr, const char* name, Tally& t, DecodedEntry* e, Attempt& a) {
  std::unique_ptr<Decoder> dec = makeFastDeflateDecoder();
  if (!dec) return false;
  const int64_t compSize = static_cast<int64_t>(hdr.compSize);
  int64_t consumed = 0;
  bool end = false;
  while (consumed < compSize + kSyntheticLen) {
    if (end) return false;  // the deflate data ended before the entry's data did
    bool first = consumed == 0;
    int64_t got = funcReadChunk(run, e->chunkLen, consumed, compSize);
    if (first) a.firstRead = got - kSyntheticLen;
    else a.firstRead = -1;
    if (got != e->chunkLen) return false;
    DecodeIo io;
    io.next_in = run.gcInFileData + (first ? kSyntheticLen : 0);
    io.avail_in = static_cast<size_t>(e->chunkLen - (first ? kSyntheticLen : 0));
    for (;;) {
      int64_t n;
      if (!fillBlock(run, *dec, io, t, &n, &end) || !writeQuietly(run, name, a, n)) return false;
      if (end) {
        if (io.avail_in != 0) return false;
        break;
      }
      if (io.avail_in == 0 && n < kBufSize) break;
    }
  }
  e->consumed = consumed;
  if (!end || t.size != t.bound) return false;
  uint32_t want = hdr.crc32;
  if (hdr.flags & kFlagDescriptor) funcTakeSizedDescriptor(run, hdr, &want, false);
  return t.crc == want;
}

}  // namespace

bool funcFastInflateFits(const Run& run, const LFileHdr& hdr, const char* name, bool firstChunkOnly) {
  if (!run.opt.fastInflate || firstChunkOnly || hdr.method != kMethodDeflate || run.crypt) return false;
  if (run.mode.toStdout || run.out.isOpen() || hdr.compSize == 0) return false;
  uint64_t bound = funcDeclaredSize(hdr);
  // The output limit and a name to be shortened are said by zlib's writes.
  if (bound == kNoBound || bound > run.outputLimit - run.outputTotal || strlen(name) > kNameLimit) return false;
  return run.fin.seekable() || static_cast<int64_t>(hdr.compSize) + kSyntheticLen <= kBufSize;
}

bool funcFastInflate(Run& run, const LFileHdr& hdr, char* name, Tally& tally, DecodedEntry* e, int* status) {
  Attempt a{run.fin.offset()};
  Tally t;
  t.bound = tally.bound;
  DecodedEntry got = *e;
  if (decodeAll(run, hdr, name, t, &got, a)) {
    run.outputTotal += t.size;
    tally.crc = t.crc;
    tally.size = t.size;
    *e = got;
    return true;
  }
  if (a.created) run.out.discard();
  bool back = a.firstRead >= 0 && run.fin.unread(run.gcInFileData + kSyntheticLen, a.firstRead) == 0;
  if (!back && run.fin.rewindTo(a.dataStart) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    *status = kStatusFail;
  }
  return false;
}
