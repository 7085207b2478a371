// tail_recovery.cpp - the output after damage in a deflated or Deflate64 entry: where the
// damage is, the segments after it, and their place in the entry's file. It works on the
// entry's data still held in the input buffer, which is its last chunk (at most 32 MiB): the
// data of an entry larger than that is recovered only as far as that chunk goes.
#include "tail_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "decoder.h"
#include "deflate_resync.h"
#include "run.h"

namespace {

// Writes the decoded bytes at their offset in the entry's file.
class FileSink : public resync::ByteSink {
 public:
  FileSink(int fd, uint64_t at) : fd_(fd), at_(at) {}
  bool put(const unsigned char* p, size_t n) override {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(at_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
      at_ += static_cast<uint64_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t at_;
};

// The entry's data in the buffer: its last chunk, less the synthetic header in the first.
struct HeldData {
  const unsigned char* data;
  size_t len;
  bool first;     // the chunk begins with the deflate stream
  bool endsHere;  // and it ends with the entry's data
};

HeldData heldData(const Run& run, const LFileHdr& hdr, const DecodedEntry& e) {
  HeldData h;
  h.first = e.consumed == e.chunkLen;
  int64_t skip = h.first ? kSyntheticLen : 0;
  h.data = run.gcInFileData + skip;
  h.len = static_cast<size_t>(std::max<int64_t>(e.chunkLen - skip, 0));
  h.endsHere = e.consumed >= static_cast<int64_t>(hdr.compSize) + kSyntheticLen;
  return h;
}

// Where the search for the next block begins, and how much of the output before it is sound.
// From the stream's start, the data is decoded again to find the first sign of damage (it may
// lie before the point where zlib stopped, or zlib may never have stopped). In a later chunk
// only the point where the decoder stopped is known: the reader stands there.
bool findDamage(const Run& run, const HeldData& h, const DecodedEntry& e, bool deflate64, bool decoderFailed,
                uint64_t written, uint64_t* keep, uint64_t* from, bool* rulesHold) {
  *rulesHold = false;
  if (h.first) {
    resync::Damage d;
    if (!resync::locateDamage(h.data, h.len, deflate64, &d)) return false;
    *keep = std::min(d.keep, written);
    *from = d.searchFrom;
    *rulesHold = d.rulesHold;
    return true;
  }
  if (!decoderFailed) return false;
  uint64_t chunkAt = e.dataStart + static_cast<uint64_t>(e.consumed - e.chunkLen) - kSyntheticLen;
  uint64_t here = run.fin.offset();
  if (here < chunkAt || here - chunkAt > h.len) return false;
  *keep = written;
  *from = (here - chunkAt) * 8;
  return true;
}

}  // namespace

bool funcRecoverTail(Run& run, const Entry& entry, const LFileHdr& hdr, const DecodedEntry& e, bool decoderFailed,
                     TailRecovery* r) {
  const bool deflate64 = hdr.method == kMethodDeflate64;
  if ((hdr.method != kMethodDeflate && !deflate64) || entry.crypt || !run.mode.writes || run.mode.toStdout) return false;
  if (entry.notWritten || run.outputLimited || !run.out.isOpen() || e.cut) return false;
  // Blocks still on their way to the file would land after the tail.
  if (run.writer && run.writer->finish() != 0) return false;
  struct stat st;
  if (fstat(run.out.fd(), &st) != 0) return false;
  const uint64_t written = static_cast<uint64_t>(st.st_size);

  HeldData h = heldData(run, hdr, e);
  uint64_t keep = 0, from = 0;
  bool rulesHold = false;
  if (!findDamage(run, h, e, deflate64, decoderFailed, written, &keep, &from, &rulesHold)) return false;
  std::vector<resync::Segment> segs = resync::planSegments(h.data, h.len, deflate64, from, h.endsHere, rulesHold);
  if (segs.empty()) return false;

  // The last segment ends with the stream: where the size is known, it ends there. Segments
  // between two damages have no known place, and are left out then.
  const resync::Segment& last = segs.back();
  const uint64_t declared = funcDeclaredSize(hdr);
  r->declared = declared;
  r->prefix = keep;
  r->placed = last.reachesEnd && declared != kNoBound && declared >= last.length && declared - last.length >= keep;
  if (r->placed) segs.assign(1, last);
  uint64_t at = r->placed ? declared - last.length : keep;
  uint64_t total = 0, known = 0;
  for (const resync::Segment& s : segs) {
    total += s.length;
    known += s.known;
  }
  if (total > run.outputLimit - run.outputTotal) return false;  // the limit is the decoders' to say

  r->writeFailed = ftruncate(run.out.fd(), static_cast<off_t>(keep)) != 0;
  for (const resync::Segment& s : segs) {
    FileSink sink(run.out.fd(), at);
    if (r->writeFailed || !resync::replaySegment(h.data, h.len, deflate64, s, &sink)) r->writeFailed = true;
    at += s.length;
  }
  run.outputTotal += total;
  r->recovered = r->placed ? keep + known : known;
  if (r->placed && declared - last.length > keep) r->lost.emplace_back(keep, declared - last.length - 1);
  return true;
}
