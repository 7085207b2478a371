// tail_recovery.h - recovery's second look at a sized deflated or Deflate64 entry whose data
// failed (the decoder's error, or a CRC-32 that differs): the output after the damage, decoded
// again from the next sound block, is written into the entry's file where it belongs. What to
// say about it is the caller's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "entry.h"
#include "entrydata.h"

struct TailRecovery {
  // Every segment written stands at its offset: the last one ends at the declared size (or,
  // without one, its place was proven as the others' were); otherwise the segments were
  // written one after another right after the sound output before the damage.
  bool placed = false;
  uint64_t recovered = 0;  // placed: the bytes of the file whose value is known; else the tail's
  uint64_t declared = 0;   // the entry's uncompressed size (placed without one: where it ends)
  uint64_t prefix = 0;     // the sound output before the damage, kept
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // placed: the spans written as zeros, inclusive
  bool writeFailed = false;
};

// Looks past the damage of the entry just decoded (its last chunk still in the input buffer,
// its output in run.out) and writes what it finds. False when nothing after the damage could
// be recovered: the file is then as it was. `decoderFailed`: the decoder stopped on the damage
// (and the archive stands where it did); else the data decoded to its end, wrongly.
bool funcRecoverTail(Run& run, const Entry& entry, const LFileHdr& hdr, const DecodedEntry& e, bool decoderFailed,
                     TailRecovery* r);
