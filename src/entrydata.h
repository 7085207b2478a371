// entrydata.h - an entry's data as the decoding layers read it: the chunks of the input
// buffer (the first behind a synthetic zlib header), the tally of what came out, and the
// data descriptor after the data. Extraction and the fast path both stand on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"
#include "run.h"

// An entry's first chunk opens with the two bytes of a zlib stream header (deflate, 32 KiB
// window, no dictionary, valid check bits), as the deflate decoder reads ZIP's raw data;
// every decoder starts after them, and a search of the chunk can never match them.
constexpr unsigned char kSyntheticHdr[2] = {0x78, 0x9C};
constexpr int64_t kSyntheticLen = sizeof kSyntheticHdr;

// A decoder fills an output block in slices of this size, so that the CRC-32 reads the
// output while it is still in cache.
constexpr int64_t kSlice = 0x40000;

// Names longer than this are shortened to their first 196 bytes and their last 4.
constexpr size_t kNameLimit = 200;
constexpr size_t kNameTailKept = 4;

// What an entry's output came to: its CRC-32 and size, against the size its header declares
// (kNoBound where the header does not say). Output past the declared size is not the entry's.
constexpr uint64_t kNoBound = UINT64_MAX;
struct Tally {
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t bound = kNoBound;
  // A run that writes nothing keeps the Adler-32 of the output too: with no file to read
  // back, it is what a deflate check value is held against.
  bool keepsAdler = false;
  uint32_t adler = 1;
  void add(const unsigned char* p, int64_t n) {
    if (n <= 0) return;
    crc = crc32Update(crc, p, static_cast<size_t>(n));
    if (keepsAdler) adler = adler32Update(adler, p, static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
};

// What a streamed entry's data gave, to be held against its descriptor.
struct StreamTotals {
  uint32_t crc = 0;
  uint64_t compSize = 0;
  uint64_t uncompSize = 0;
};

// How a sized entry came out of funcDecodeSized.
struct DecodedEntry {
  int64_t chunkLen = 0;  // the last chunk read
  int64_t consumed = 0;  // the logical stream so far, the 2 synthetic bytes included
  bool ended = false;    // the decoder found its stream's end
  bool cut = false;      // the archive ended inside the data (or a read failed)
  bool damaged = false;  // the decoder found damage, said with its own words
  bool mapped = false;   // the last chunk was written from the archive's mapped pages, not read
  uint64_t dataStart = 0;  // where the entry's data begins in the archive (recovery's cut)
};

// Reads the entry's next chunk into the input buffer without a word: the first chunk opens
// with the two bytes of the synthetic header. The bytes it got (chunk_len is what it asked,
// and consumed grows by that), or -1.
int64_t funcReadChunk(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize);
// The length of the entry's next chunk in that stream (the first counts the synthetic header).
int64_t funcChunkLength(int64_t consumed, int64_t compSize);

// A descriptor's layout: CRC-32, then two sizes of 4 bytes, or of 8 after a ZIP64 header.
struct DescriptorLayout {
  explicit DescriptorLayout(bool zip64) : sizeLen(zip64 ? 8 : 4) {}
  int64_t sizeLen;
  int64_t plainLen() const { return 4 + 2 * sizeLen; }
  int64_t signedLen() const { return 4 + plainLen(); }
  uint64_t size(const unsigned char* p) const {
    return sizeLen == 8 ? getLe32(p) | static_cast<uint64_t>(getLe32(p + 4)) << 32 : getLe32(p);
  }
};

// Whether descriptor fields (after any signature) say what the data gave.
inline bool agrees(const DescriptorLayout& d, const unsigned char* fields, const StreamTotals& t) {
  return getLe32(fields) == t.crc && d.size(fields + 4) == t.compSize && d.size(fields + 4 + d.sizeLen) == t.uncompSize;
}

// The size a sized entry's header says it decodes to, or kNoBound.
uint64_t funcDeclaredSize(const LFileHdr& hdr);
// The descriptor after a sized entry with flag bit 3: true and its CRC-32 in *crc when it is
// there, read past when `consume`.
bool funcTakeSizedDescriptor(Run& run, const LFileHdr& hdr, uint32_t* crc, bool consume);
// The CRC-32 an entry's output is held against: the header's, or for an entry that sets flag
// bit 3 and gives its sizes the descriptor's (read past when `consume`).
uint32_t funcExpectedCrc(Run& run, const LFileHdr& hdr, bool consume);
// Reads the descriptor after a streamed entry's data when it agrees with what the data gave,
// with its signature or without, as the entry loop would take it; false (nothing read) when
// it does not agree or is not whole.
bool funcTakeAgreeingDescriptor(Run& run, bool zip64, const StreamTotals& t);
