// fastpath.cpp - the fast path of deflated entries. ISA-L decodes the entry's data into the
// entry's file, without a word: a sized entry in the chunks zlib would read, a streamed one
// (from a regular file) up to the end of its deflate data. Its output is the entry's only
// when everything agrees: the final deflate block ends on the data's last byte, the output is
// as long as the header declares and its CRC-32 is the archive's (for a streamed entry: the
// descriptor after the data agrees with it). Then zlib would have produced the same bytes
// and said nothing, and the entry is done. Anything else (damage, a wrong size, a failed
// write, a cut archive, a stream zlib would refuse) and the attempt leaves no trace: the file
// and the directories it made are removed, the archive goes back to where the data begins,
// and zlib decodes the entry with every word it says without the fast path.
#include "fastpath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "decoder.h"
#include "inflate_parallel.h"
#include "outtree.h"
#include "writer.h"

namespace {

int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

// Entries that decode to at least this much are written by the run's writer thread while the
// next block is decoded (below it, the hand-overs cost more than the overlap gains).
constexpr uint64_t kOverlapFrom = 8 << 20;
// The blocks of such an entry take turns: an eighth of the entry, from 1 MiB to half the
// output buffer (a streamed entry, of a size not known, has blocks of 4 MiB).
constexpr int64_t kOverlapBlockMin = 1 << 20;
constexpr int64_t kOverlapBlockStreamed = 4 << 20;
int64_t overlapBlock(uint64_t bound) {
  if (bound == kNoBound) return kOverlapBlockStreamed;
  return minSize(kBufSize / 2, std::max<int64_t>(kOverlapBlockMin, static_cast<int64_t>(bound / 8)));
}

// How far the attempt got, to be taken back when it fails.
struct Attempt {
  explicit Attempt(uint64_t start) : dataStart(start) {}
  uint64_t dataStart;
  int64_t firstRead = -1;  // archive bytes of the first chunk, while it is the only one read
  bool created = false;
  MadeDirs made;  // the directories along the name that making the file made
};

// Where the output goes: blocks of the whole output buffer written in turn, or (with a
// writer thread) of two smaller blocks, one written while the other is decoded into.
struct Sink {
  unsigned char* buffer;
  int64_t blockSize;
  BlockWriter* writer = nullptr;
  int half = 0;
  unsigned char* block() const { return buffer + half * blockSize; }
};

// One output block, decoded slice by slice (the CRC-32 reads each slice while it is in
// cache): full, the input used up, the stream's end, or an error; false on an error or
// output past the declared size.
bool fillBlock(Decoder& dec, DecodeIo& io, Tally& t, const Sink& sink, int64_t* n, bool* end) {
  unsigned char* out = sink.block();
  *n = 0;
  for (;;) {
    int64_t room = minSize(kSlice, sink.blockSize - *n);
    if (t.bound != kNoBound) room = minSize(room, static_cast<int64_t>(t.bound + 1 - t.size));
    io.next_out = out + *n;
    io.avail_out = static_cast<size_t>(room);
    DecodeResult r = dec.decode(io);
    int64_t produced = room - static_cast<int64_t>(io.avail_out);
    t.add(out + *n, produced);
    *n += produced;
    if (r == DecodeResult::kError || t.size > t.bound) return false;
    if (r == DecodeResult::kEnd) {
      *end = true;
      return true;
    }
    if (*n == sink.blockSize || io.avail_out != 0) return true;
  }
}

// Writes a block to the entry's file, where it has one; nothing is said.
bool writeQuietly(Run& run, Sink& sink, int64_t n) {
  if (!run.out.isOpen()) return true;
  if (!sink.writer) return run.out.write(sink.block(), n) == 0;
  if (!sink.writer->write(sink.block(), n)) return false;
  sink.half ^= 1;
  return true;
}

// Makes the entry's file (when `write`), noting first which directories that will make.
bool createQuietly(Run& run, const char* name, bool write, Attempt& a) {
  if (!write) return true;
  outNoteMissingDirs(run.dirs, name, &a.made);
  if (run.out.create(run.dirs, name) != 0) return false;
  a.created = true;
  return true;
}

// The run's writer thread for an entry's file (started by the first entry that needs it),
// where the run may have one and the entry is large enough (kNoBound: a streamed entry that
// has shown itself large); the sink then works in two blocks that take turns.
void startWriter(Run& run, uint64_t bound, Sink& sink) {
  if (!run.out.isOpen() || run.opt.threads < 2 || (bound != kNoBound && bound < kOverlapFrom)) return;
  if (!run.writer) {
    try {
      run.writer = std::make_unique<BlockWriter>(run.out);
    } catch (const std::exception&) {
      return;  // no thread to be had: the blocks are written in turn
    }
  }
  sink.writer = run.writer.get();
  sink.blockSize = overlapBlock(bound);
}

// Leaves nothing of a failed attempt: no write in flight (it must end before the file goes),
// no file, no directory it made, and the archive standing where the data begins again: from
// the bytes still held when only the first chunk was read, else by reading the file again.
// *status is set when the archive cannot be put back.
void takeBack(Run& run, const char* name, const Attempt& a, int* status) {
  if (run.writer) run.writer->finish();
  if (a.created) run.out.discard();
  outRemoveMadeDirs(run.dirs, name, a.made);
  bool back = run.fin.offset() == a.dataStart ||
              (a.firstRead >= 0 && run.fin.unread(run.gcInFileData + kSyntheticLen, a.firstRead) == 0);
  if (!back && run.fin.rewindTo(a.dataStart) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    *status = kStatusFail;
  }
}

// Decodes all the entry's data into the file, created first; true when it proved to be the
// entry's.
bool decodeAll(Run& run, const LFileHdr& hdr, const char* name, Tally& t, DecodedEntry* e, Attempt& a) {
  std::unique_ptr<Decoder> dec = makeFastDeflateDecoder();
  if (!dec || !createQuietly(run, name, run.mode.writes, a)) return false;
  Sink sink{run.gcOutFileData, kBufSize};
  startWriter(run, t.bound, sink);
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
      if (!fillBlock(*dec, io, t, sink, &n, &end) || !writeQuietly(run, sink, n)) return false;
      if (end) {
        if (io.avail_in != 0) return false;
        break;
      }
      if (io.avail_in == 0 && n < sink.blockSize) break;
    }
  }
  if (sink.writer && sink.writer->finish() != 0) return false;
  e->consumed = consumed;
  if (!end || t.size != t.bound) return false;
  return t.crc == funcExpectedCrc(run, hdr, false);
}

// Entries of this much output and data on are decoded on all the run's threads at once, in
// chunks of their data (inflate_parallel.h), which costs three decodes of the data in all.
// Below it one thread is as fast; so it is for data that inflates far (256 MiB of zeros in
// 250 KiB), whose time goes into writing, not decoding.
constexpr uint64_t kParallelFrom = 8 << 20;
constexpr uint64_t kParallelDataFrom = 4 << 20;

// The entry's data, read at offsets from it, from any thread.
class EntrySource : public pinflate::Source {
 public:
  EntrySource(const ArchiveReader& fin, uint64_t dataStart) : fin_(fin), start_(dataStart) {}
  int64_t readAt(uint64_t offset, unsigned char* dst, size_t n) const override {
    return fin_.readAt(start_ + offset, dst, n);
  }

 private:
  const ArchiveReader& fin_;
  uint64_t start_;
};

// The entry's file, written in place (nothing where the mode writes no file).
class InPlace : public pinflate::Target {
 public:
  explicit InPlace(int fd) : fd_(fd) {}
  bool writeAt(uint64_t offset, const unsigned char* data, size_t n) override {
    return fd_ < 0 || outWriteAllAt(fd_, offset, data, n) == 0;
  }

 private:
  int fd_;
};

// Three decodes of the data shared among the threads beat one on one thread from four threads on.
constexpr unsigned kParallelThreads = 4;

// The data must be in the file as its header says: the chunks are laid out over the declared
// length before a byte of it is read, and a length the file does not hold would cost memory
// for chunks that are not there.
bool parallelFits(const Run& run, const LFileHdr& hdr) {
  if (run.opt.threads < kParallelThreads || !run.fin.seekable() || hdr.uncompSize < kParallelFrom ||
      hdr.compSize < kParallelDataFrom)
    return false;
  const int64_t size = run.fin.sizeIfKnown();
  return size >= 0 && hdr.compSize <= static_cast<uint64_t>(size) - std::min(run.fin.offset(), static_cast<uint64_t>(size));
}

// Decodes all the entry's data on the run's threads into the file, created first; true when it
// proved to be the entry's. The archive is then left as the chunk loop leaves it: the data's
// last chunk in the input buffer (where the checks after the data look), the reader after it.
bool decodeParallel(Run& run, const LFileHdr& hdr, const char* name, Tally& t, DecodedEntry* e, Attempt& a) {
  if (!createQuietly(run, name, run.mode.writes, a)) return false;
  EntrySource src(run.fin, a.dataStart);
  InPlace out(run.out.isOpen() ? run.out.fd() : -1);
  pinflate::Plan plan;
  plan.threads = run.opt.threads;
  pinflate::Outcome got;
  if (!pinflate::inflateParallel(src, hdr.compSize, t.bound, out, plan, &got) || got.size != t.bound) return false;
  if (run.out.isOpen() && lseek(run.out.fd(), static_cast<off_t>(got.size), SEEK_SET) < 0) return false;
  const int64_t compSize = static_cast<int64_t>(hdr.compSize);
  int64_t consumed = 0;
  while (consumed + funcChunkLength(consumed, compSize) < compSize + kSyntheticLen)
    consumed += funcChunkLength(consumed, compSize);
  if (run.fin.rewindTo(a.dataStart + static_cast<uint64_t>(consumed == 0 ? 0 : consumed - kSyntheticLen)) != 0)
    return false;
  if (funcReadChunk(run, e->chunkLen, consumed, compSize) != e->chunkLen) return false;
  // Only there, after the data, can a descriptor that carries the CRC-32 be read.
  if (got.crc != funcExpectedCrc(run, hdr, false)) return false;
  e->consumed = consumed;
  t.crc = got.crc;
  t.size = got.size;
  return true;
}

// Decodes a streamed entry's data into its file (when `write`), up to the end of the deflate
// data, and reads the descriptor after it; true when the descriptor agrees with the data.
bool decodeStreamedAll(Run& run, const LFileHdr& hdr, const char* name, bool write, StreamTotals* st, Attempt& a) {
  std::unique_ptr<Decoder> dec = makeFastDeflateDecoder();
  if (!dec || !createQuietly(run, name, write && run.mode.writes, a)) return false;
  Tally t;
  // The writer thread takes over once the entry proves large: most streamed entries are small.
  Sink sink{run.gcOutFileData, kBufSize};
  uint64_t taken = 0;
  bool end = false;
  DecodeIo io;
  // Pieces that double from a small first one, one after the other in the input buffer: a
  // small entry costs a small read, and the bytes after the data are the last ones read.
  int64_t filled = 0;
  int64_t piece = 0x4000;
  while (!end) {
    if (filled == kBufSize) filled = 0;
    int64_t got = run.fin.read(run.gcInFileData + filled, minSize(piece, kBufSize - filled));
    if (got <= 0) return false;  // the archive ends inside the data, or a read failed
    io.next_in = run.gcInFileData + filled;
    io.avail_in = static_cast<size_t>(got);
    filled += got;
    piece = minSize(2 * piece, kBufSize);
    for (;;) {
      int64_t n;
      if (!fillBlock(*dec, io, t, sink, &n, &end) || !writeQuietly(run, sink, n)) return false;
      if (a.created && t.size > run.outputLimit - run.outputTotal) return false;  // zlib's writes say so
      if (!sink.writer && t.size >= kOverlapFrom) startWriter(run, kNoBound, sink);
      if (end || (io.avail_in == 0 && n < sink.blockSize)) break;
    }
    taken += static_cast<uint64_t>(got) - io.avail_in;
  }
  if (sink.writer && sink.writer->finish() != 0) return false;
  // What follows the deflate data goes back to the archive: the descriptor, the next record.
  if (run.fin.unread(const_cast<unsigned char*>(io.next_in), static_cast<int64_t>(io.avail_in)) != 0) return false;
  st->crc = t.crc;
  st->compSize = taken;
  st->uncompSize = t.size;
  return funcTakeAgreeingDescriptor(run, hdr.zip64, *st);
}

}  // namespace

bool funcFastStreamedFits(const Run& run, const Entry& entry, const LFileHdr& hdr) {
  if (!run.opt.fastInflate || hdr.method != kMethodDeflate || entry.crypt || run.mode.toStdout) return false;
  // The data's end is known only once it is found: it can be read again only in a file.
  return run.fin.seekable() && !run.out.isOpen() && strlen(entry.nm()) <= kNameLimit;
}

bool funcFastInflateStreamed(Run& run, const LFileHdr& hdr, char* name, bool write, StreamTotals* st, int* status) {
  Attempt a(run.fin.offset());
  if (decodeStreamedAll(run, hdr, name, write, st, a)) {
    if (a.created) run.outputTotal += st->uncompSize;
    return true;
  }
  takeBack(run, name, a, status);
  return false;
}

bool funcFastInflateFits(const Run& run, const Entry& entry, const LFileHdr& hdr, bool firstChunkOnly) {
  if (!run.opt.fastInflate || firstChunkOnly || hdr.method != kMethodDeflate || entry.crypt) return false;
  if (run.mode.toStdout || run.out.isOpen() || hdr.compSize == 0) return false;
  uint64_t bound = funcDeclaredSize(hdr);
  // The output limit and a name to be shortened are said by zlib's writes.
  if (bound == kNoBound || bound > run.outputLimit - run.outputTotal || strlen(entry.nm()) > kNameLimit) return false;
  return run.fin.seekable() || static_cast<int64_t>(hdr.compSize) + kSyntheticLen <= kBufSize;
}

namespace {

// An attempt that proved the entry: its output counted, its tally and reading state kept.
bool keep(Run& run, const Attempt& a, const Tally& t, const DecodedEntry& got, Tally* tally, DecodedEntry* e) {
  if (a.created) run.outputTotal += t.size;
  tally->crc = t.crc;
  tally->size = t.size;
  *e = got;
  return true;
}

}  // namespace

bool funcFastInflate(Run& run, const LFileHdr& hdr, char* name, Tally& tally, DecodedEntry* e, int* status) {
  Attempt a(run.fin.offset());
  Tally t;
  t.bound = tally.bound;
  DecodedEntry got = *e;
  if (parallelFits(run, hdr)) {
    Attempt p(run.fin.offset());
    if (decodeParallel(run, hdr, name, t, &got, p)) return keep(run, p, t, got, &tally, e);
    takeBack(run, name, p, status);
    if (*status) return false;
    got = *e;
  }
  if (decodeAll(run, hdr, name, t, &got, a)) return keep(run, a, t, got, &tally, e);
  takeBack(run, name, a, status);
  return false;
}
