// inflate_parallel.h - one large raw deflate stream decoded on several threads: chunks of the
// compressed data from block starts found ahead, each decoded with the window before it unknown
// and resolved once the chunk before it is known, then decoded again into place. It reads
// through the caller's source and writes at offsets through the caller's target; what the
// output is worth (its CRC-32 against the archive's, its size) is the caller's to judge.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pinflate {

// The compressed data, read at offsets from any thread: the count read (fewer where it ends),
// or -1 on a failed read.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t readAt(uint64_t offset, unsigned char* dst, size_t n) const = 0;
};

// Where the output goes, at offsets, from any thread; false stops the decode.
class Target {
 public:
  virtual ~Target() = default;
  virtual bool writeAt(uint64_t offset, const unsigned char* data, size_t n) = 0;
};

struct Plan {
  unsigned threads = 2;
  uint64_t chunkBytes = 0;  // compressed bytes between the places a block start is looked for; 0: chosen
};

struct Outcome {
  uint64_t size = 0;  // bytes of output
  uint32_t crc = 0;   // their CRC-32
  unsigned chunks = 0;  // the chunks the stream was decoded in (1: no block start was found)
};

// The chunk size chosen for `compLen` bytes of data on `threads` threads.
uint64_t chooseChunkBytes(uint64_t compLen, unsigned threads);

// Decodes the `compLen` bytes of raw deflate data into the target at offsets from 0. True when
// the stream decoded whole: every chunk ended exactly on the bit where the next one began, the
// final block ended on the data's last byte, and no more than `bound` bytes came out. False at
// any doubt (damage, a cut, a failed read or write, a chunk that did not meet the next, more
// output than `bound`): what was written is then not the stream's, and the caller decodes it
// again on one thread. All `compLen` bytes are to be in the source: the chunks are laid out
// over them before the first is read, and each costs memory.
bool inflateParallel(const Source& src, uint64_t compLen, uint64_t bound, Target& out, const Plan& plan,
                     Outcome* got);

}  // namespace pinflate
