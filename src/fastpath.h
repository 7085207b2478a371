// fastpath.h - deflated entries of known size decoded first by ISA-L's inflate, which is
// about twice as fast as zlib's, and kept only when the CRC-32 and sizes prove the output.
#pragma once

#include "entry.h"
#include "entrydata.h"
#include "records.h"
#include "run.h"

// Whether the entry may take the fast path: deflate data of known sizes, not encrypted, into
// a file or nowhere (never to standard output, which cannot be taken back), and data that can
// be read again: from a regular file, or held whole in one chunk.
bool funcFastInflateFits(const Run& run, const Entry& entry, const LFileHdr& hdr, bool firstChunkOnly);

// Decodes the entry with ISA-L without a word. True when the output is the entry's (it ended
// with the deflate data, on the data's last byte, at the declared size and with the CRC-32 the
// archive gives): it is in the entry's file, `tally` and `e` say what zlib's decoding would
// have said. False otherwise: nothing is left of the attempt (no file, the archive standing
// where the data begins), and the entry is decoded by zlib as if the attempt had never been.
// *status is set when the archive cannot be put back where the data begins.
bool funcFastInflate(Run& run, const LFileHdr& hdr, char* name, Tally& tally, DecodedEntry* e, int* status);

// Whether a streamed entry (sizes after the data) may take the fast path: deflate, not
// encrypted, not to standard output, from a regular file (its data may have to be read again).
bool funcFastStreamedFits(const Run& run, const Entry& entry, const LFileHdr& hdr);

// Decodes the streamed entry with ISA-L without a word, into its file when `write`. True
// when its descriptor agrees with the data (its CRC-32 and both sizes): the archive then
// stands after the descriptor and *st says what the data gave. False otherwise, with nothing
// left of the attempt, as funcFastInflate.
bool funcFastInflateStreamed(Run& run, const LFileHdr& hdr, char* name, bool write, StreamTotals* st, int* status);
