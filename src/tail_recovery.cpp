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
struct Found {
  uint64_t keep = 0, from = 0;
  bool rulesHold = false;
  int64_t header = -1;  // the damaged block's header, where it is known
  uint64_t fail = 0;
  bool atFill = false;
};

bool findDamage(const Run& run, const HeldData& h, const DecodedEntry& e, bool deflate64, bool decoderFailed,
                uint64_t written, uint64_t declared, Found* f) {
  uint64_t* keep = &f->keep;
  uint64_t* from = &f->from;
  if (h.first) {
    resync::Damage d;
    if (!resync::locateDamage(h.data, h.len, deflate64, &d, declared)) return false;
    *keep = std::min(d.keep, written);
    *from = d.searchFrom;
    f->rulesHold = d.rulesHold;
    f->header = static_cast<int64_t>(d.headerBit);
    f->fail = d.failBit;
    f->atFill = d.atFill;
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

// A segment's place in the file: where it begins, the marks of the window before it (the
// output known there), and its known bytes once its copies from that window are resolved.
struct Place {
  size_t seg;
  uint64_t at;
  std::vector<uint16_t> before;
  uint64_t known;
};

constexpr size_t kMarkWindow = size_t{1} << 16;  // Deflate64's window; deflate's is half
// Damage shows some way after it began, and the output decoded in between (kept as sound) may
// be garbage: unless a run of fill marked where the damage began, a segment after it takes no
// byte from this much output before the damage showed where, with the bytes it copies from
// there, it breaks the zlib encoder's rules (or where the data keeps no such rules).
constexpr size_t kDoubtfulOutput = size_t{8} << 10;

// The marks of the kMarkWindow bytes of the file before `end`: what is there now, the sound
// output before the damage (read back from the file).
std::vector<uint16_t> marksBefore(int fd, uint64_t end) {
  std::vector<uint16_t> marks(kMarkWindow, resync::kMarkLost);
  const uint64_t from = end > kMarkWindow ? end - kMarkWindow : 0;
  std::vector<unsigned char> bytes(static_cast<size_t>(end - from));
  ssize_t got = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
  if (got != static_cast<ssize_t>(bytes.size())) return marks;
  for (size_t i = 0; i < bytes.size(); ++i) marks[kMarkWindow - bytes.size() + i] = bytes[i];
  return marks;
}

// The marks of the window before `at`, where the window before `end` (<= at) is `endMarks` and
// what lies between them was lost.
std::vector<uint16_t> windowAt(const std::vector<uint16_t>& endMarks, uint64_t end, uint64_t at) {
  std::vector<uint16_t> w(kMarkWindow, resync::kMarkLost);
  const uint64_t shift = at - end;
  for (size_t i = 0; i + shift < kMarkWindow; ++i) w[i] = endMarks[i + shift];
  return w;
}

// The part of a segment that is sound as far as the data shows: all of it where it ends with
// the stream or at a run of fill, else less the output decoded from damage before it showed.
uint64_t soundPart(const resync::Segment& s) {
  if (s.reachesEnd || s.endsAtFill) return s.length;
  return s.length > kDoubtfulOutput ? s.length - kDoubtfulOutput : 0;
}

// Where each segment goes. A segment after known output is placed where the encoder's rule on
// matches proves its place (placeSegment); the last one, which ends with the stream, at the
// declared size where that is known. A segment whose place is not proven is left out, and the
// next one is placed after the output known before it. True when every segment kept has its
// place and the entry's end is known (by its size, or by a placed last segment); false leaves
// the places to the caller.
bool layOut(int fd, const HeldData& h, bool deflate64, const std::vector<resync::Segment>& segs, const Found& f,
            uint64_t declared, std::vector<Place>* places) {
  const resync::Segment& last = segs.back();
  const bool sized = last.reachesEnd && declared != kNoBound && declared >= last.length && declared - last.length >= f.keep;
  const uint64_t tailAt = sized ? declared - last.length : UINT64_MAX;
  if (!sized && declared != kNoBound) return false;  // the size and the segments disagree
  uint64_t end = f.keep;
  std::vector<uint16_t> endMarks = marksBefore(fd, end);
  bool doubtful = !f.atFill;  // the end of endMarks may hold garbage
  uint64_t lostFrom = f.from;  // the data after the last output placed
  for (size_t i = 0; i < segs.size(); ++i) {
    const resync::Segment& s = segs[i];
    const bool isLast = i + 1 == segs.size();
    uint64_t at = UINT64_MAX;
    if (isLast && sized) {
      at = tailAt;
    } else if (f.rulesHold) {
      // Garbage before where the damage showed breaks the rule at the true gap too: without it,
      // fewer copies reach known output, but none of them wrongly.
      const uint64_t lostBits = s.startBit - std::min(s.startBit, lostFrom);
      int64_t g = resync::placeSegment(h.data, h.len, deflate64, s, endMarks.data() + kMarkWindow / 2,
                                       kMarkWindow / 2, lostBits);
      if (g < 0 && doubtful) {
        std::vector<uint16_t> sure = endMarks;
        std::fill(sure.end() - kDoubtfulOutput, sure.end(), resync::kMarkLost);
        g = resync::placeSegment(h.data, h.len, deflate64, s, sure.data() + kMarkWindow / 2, kMarkWindow / 2, lostBits);
      }
      if (g >= 0 && end + static_cast<uint64_t>(g) + s.length <= tailAt) at = end + static_cast<uint64_t>(g);
    }
    if (at == UINT64_MAX) {
      if (!sized) return false;
      continue;  // left out: its bytes are part of the span lost
    }
    Place p{i, at, windowAt(endMarks, end, at), 0};
    if (doubtful && (!f.rulesHold || deflate64 ||
                     !resync::keepsRules(h.data, h.len, s, p.before.data(), kMarkWindow, soundPart(s)))) {
      std::vector<uint16_t> sure = endMarks;
      std::fill(sure.end() - kDoubtfulOutput, sure.end(), resync::kMarkLost);
      p.before = windowAt(sure, end, at);
    }
    std::vector<uint16_t> after(kMarkWindow);
    if (!resync::replaySegment(h.data, h.len, deflate64, s, nullptr, p.before.data(), kMarkWindow, &p.known,
                               after.data()))
      return false;
    for (uint16_t& m : after)
      if (!resync::markKnown(m)) m = resync::kMarkLost;
    doubtful = !s.endsAtFill && !s.reachesEnd;
    endMarks.swap(after);
    end = at + s.length;
    lostFrom = s.endBit;
    places->push_back(std::move(p));
  }
  return !places->empty() && (sized || last.reachesEnd) && places->back().seg + 1 == segs.size();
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
  Found f;
  const uint64_t declared = funcDeclaredSize(hdr);
  if (!findDamage(run, h, e, deflate64, decoderFailed, written, declared, &f)) return false;
  std::vector<resync::Segment> segs =
      resync::planSegments(h.data, h.len, deflate64, f.from, h.endsHere, f.rulesHold, f.header, f.fail);
  if (segs.empty()) return false;

  std::vector<Place> places;
  r->prefix = f.keep;
  r->placed = layOut(run.out.fd(), h, deflate64, segs, f, declared, &places);
  r->declared = r->placed && declared == kNoBound ? places.back().at + segs[places.back().seg].length : declared;
  if (!r->placed) {
    // No place is known: the segments follow the sound output, one after another.
    places.clear();
    uint64_t at = f.keep;
    for (size_t i = 0; i < segs.size(); ++i) {
      places.push_back({i, at, {}, segs[i].known});
      at += segs[i].length;
    }
  }
  uint64_t total = 0, known = 0;
  for (const Place& p : places) {
    total += segs[p.seg].length;
    known += p.known;
  }
  if (total > run.outputLimit - run.outputTotal) return false;  // the limit is the decoders' to say
  // Segments without a place never take the file past its declared size.
  if (!r->placed && declared != kNoBound && (declared < f.keep || total > declared - f.keep)) return false;

  r->writeFailed = ftruncate(run.out.fd(), static_cast<off_t>(f.keep)) != 0;
  uint64_t end = f.keep;
  for (const Place& p : places) {
    const resync::Segment& s = segs[p.seg];
    FileSink sink(run.out.fd(), p.at);
    const uint16_t* before = p.before.empty() ? nullptr : p.before.data();
    if (r->writeFailed || !resync::replaySegment(h.data, h.len, deflate64, s, &sink, before, p.before.size()))
      r->writeFailed = true;
    if (r->placed && p.at > end) r->lost.emplace_back(end, p.at - 1);
    end = p.at + s.length;
  }
  run.outputTotal += total;
  r->recovered = r->placed ? f.keep + known : known;
  return true;
}
