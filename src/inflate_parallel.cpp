// inflate_parallel.cpp - a deflate stream on several threads, in two passes over chunks that
// begin on block starts found ahead. The first pass decodes every chunk but the first after two
// stand-in windows whose bytes name their own places, and keeps only the 32 KiB at its end: a
// byte that came out the same after both is the chunk's own, one that did not is a copy of the
// window's byte at the place it names. Those ends resolve one after the other once the first
// chunk is known (32 KiB each); the second pass decodes each chunk again after its resolved
// window, into place. Both passes are ISA-L's inflate, started on any bit, stopped on the exact
// bit where the next chunk begins by an empty final stored block put there.
#include "inflate_parallel.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deflate_resync.h"
#include "ground.h"

namespace pinflate {

namespace {

// Fixed by the deflate format: how far back a match reaches.
constexpr size_t kWindow = 32768;
// Chosen here. Compressed data is read, and output handed on, in pieces of these sizes (the
// output piece is also what one write() gets): a thread's buffers stay small whatever the chunk.
constexpr size_t kInPiece = 256 << 10;
constexpr size_t kOutPiece = 256 << 10;
constexpr size_t kFeedSlack = 8;  // the stored block written after a chunk's last bit
// A decode that fails this close to its chunk's last bit (or past it) went wrong there, not
// in the data before: the bits that follow are the stopper's, not the stream's.
constexpr uint64_t kNearEnd = 64;
// A block start is looked for in the first kSearchSpan bytes of a chunk, with kSearchConfirm
// more read behind them, in which the decode that checks a start runs on.
constexpr uint64_t kSearchSpan = 512 << 10;
constexpr uint64_t kSearchConfirm = 256 << 10;
// Chunk sizes: a few chunks a thread, so that threads finishing at different times even out;
// not so small that the search for each start costs more than its decode.
constexpr uint64_t kChunksPerThread = 4;
constexpr uint64_t kSmallestChunk = 16 << 10;
constexpr uint64_t kLargestChunk = 4 << 20;
// The first pass runs at most this many chunks a thread ahead of the resolved windows: the
// ends it keeps (64 KiB a chunk) stay bounded however long the stream.
constexpr size_t kMarkedAheadPerThread = 4;
// A chunk that ran past the next one's start is joined to it and decoded again: rare by chance
// (a bit pattern that passes for a block start for several blocks), so more than this many
// (and an eighth of the chunks) say that something else is wrong.
constexpr size_t kMostJoins = 8;

// The stand-in windows of the first pass. The byte at place j is j's low 8 bits in the first
// and, in the second, those plus 1 plus j's high 7 bits (mod 256): never the same byte twice at
// one place, and the two together name the place.
struct Markers {
  unsigned char lo[kWindow];
  unsigned char hi[kWindow];
  Markers() {
    for (size_t j = 0; j < kWindow; ++j) {
      lo[j] = static_cast<unsigned char>(j);
      hi[j] = static_cast<unsigned char>((j & 0xFF) + 1 + (j >> 8));
    }
  }
};
const Markers& markers() {
  static const Markers m;
  return m;
}

// The bytes of one chunk in pieces, from the byte of its first bit on. After the last bit of a
// chunk that is not the stream's last comes an empty final stored block (bit 1, type 00, the
// byte boundary, LEN 0 and NLEN 0xFFFF): a decode that reaches that bit at a block's end ends
// there on the last byte, and one that reaches it anywhere else does not.
class ChunkFeed {
 public:
  ChunkFeed(const Source& src, uint64_t startBit, uint64_t endBit, bool stopper)
      : src_(src), pos_(startBit / 8), end_((endBit + 7) / 8), endBit_(endBit), stopper_(stopper),
        skip_(static_cast<unsigned>(startBit % 8)) {}
  unsigned skip() const { return skip_; }
  bool done() const { return done_; }
  // Whether a decode that has `left` bytes of the last piece and `bits` in its bit buffer
  // still to go stands near the chunk's last bit (within kNearEnd bits before it, or past it).
  bool nearEnd(uint32_t left, int32_t bits) const {
    const uint64_t at = 8 * (pieceAt_ + pieceLen_ - left) - static_cast<uint64_t>(bits);
    return at + kNearEnd >= endBit_;
  }
  // The next piece into buf (kInPiece + kFeedSlack bytes): its length, 0 at the end, -1 when
  // the data could not be read whole.
  int64_t next(unsigned char* buf) {
    if (done_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kInPiece, end_ - pos_));
    if (n && src_.readAt(pos_, buf, n) != static_cast<int64_t>(n)) return -1;
    const uint64_t at = pos_;
    pos_ += n;
    pieceAt_ = at;
    pieceLen_ = n;
    if (pos_ < end_) return static_cast<int64_t>(n);
    done_ = true;
    if (stopper_) pieceLen_ = putStopper(buf, at, n);
    return static_cast<int64_t>(pieceLen_);
  }

 private:
  size_t putStopper(unsigned char* buf, uint64_t at, size_t n) {
    const uint64_t rel = endBit_ - at * 8;
    const size_t e = static_cast<size_t>(rel / 8);
    const unsigned bit = static_cast<unsigned>(rel % 8);
    const size_t headerEnd = static_cast<size_t>((rel + 3 + 7) / 8);
    // The byte of the last bit keeps the bits before it; everything after is the stopper's.
    const size_t from = std::min(n, e + 1);
    std::memset(buf + from, 0, headerEnd + 4 - from);
    buf[e] = static_cast<unsigned char>(bit ? buf[e] & ((1u << bit) - 1) : 0);
    buf[e] = static_cast<unsigned char>(buf[e] | 1u << bit);
    buf[headerEnd + 2] = 0xFF;
    buf[headerEnd + 3] = 0xFF;
    return headerEnd + 4;
  }

  const Source& src_;
  uint64_t pos_, end_, endBit_;
  bool stopper_;
  unsigned skip_;
  uint64_t pieceAt_ = 0, pieceLen_ = 0;
  bool done_ = false;
};

// How a chunk's decode ended: as it must, or not, either at its last bit (where a chunk that
// does not end on a block boundary shows: the next chunk began on a bit that only looked like
// a block start) or before it (the data is damaged, or was cut, or the target refused, or the
// chunk itself began on a bit that only looked like a start).
enum class End { kExact, kMissed, kBad };

// ISA-L's inflate over one chunk, with a thread's buffers.
class Inflater {
 public:
  Inflater()
      : s_(new inflate_state), in_(new unsigned char[kInPiece + kFeedSlack]), out_(new unsigned char[kOutPiece]) {}

  // Decodes the chunk after `dict` (dictLen bytes), each piece of output to take(p, n) (false
  // stops it, as kBad). kExact when the stream's final block (or the chunk's stopper) ended
  // on the data's last byte.
  template <class Take>
  End run(ChunkFeed& feed, const unsigned char* dict, size_t dictLen, Take&& take) {
    inflate_state& s = *s_;
    isal_inflate_init(&s);
    if (dictLen && isal_inflate_set_dict(&s, const_cast<unsigned char*>(dict), static_cast<uint32_t>(dictLen)) !=
                       ISAL_DECOMP_OK)
      return End::kBad;
    bool primed = false;
    for (;;) {
      if (s.avail_in == 0 && !feed.done()) {
        int64_t n = feed.next(in_.get());
        if (n < 0) return End::kBad;
        s.next_in = in_.get();
        s.avail_in = static_cast<uint32_t>(n);
        // A start inside a byte: its bits from there go into the bit buffer first.
        if (!primed && n > 0) {
          primed = true;
          if (feed.skip()) {
            s.read_in = in_[0] >> feed.skip();
            s.read_in_length = static_cast<int32_t>(8 - feed.skip());
            s.next_in++;
            s.avail_in--;
          }
        }
      }
      const uint32_t inBefore = s.avail_in;
      s.next_out = out_.get();
      s.avail_out = kOutPiece;
      int ret = isal_inflate(&s);
      const size_t made = kOutPiece - s.avail_out;
      if (made && !take(out_.get(), made)) return End::kBad;
      const End failed = feed.nearEnd(s.avail_in, s.read_in_length) ? End::kMissed : End::kBad;
      if (ret != ISAL_DECOMP_OK) return failed;
      if (s.block_state == ISAL_BLOCK_FINISH) break;
      if (made == 0 && s.avail_in == inBefore && feed.done()) return failed;  // the data ended inside the stream
    }
    // Nothing of the data may be left: no byte unread, none whole in the bit buffer.
    if (feed.done() && s.avail_in == 0 && s.read_in_length < 8) return End::kExact;
    return feed.done() && feed.nearEnd(s.avail_in, s.read_in_length) ? End::kMissed : End::kBad;
  }

 private:
  std::unique_ptr<inflate_state> s_;
  std::unique_ptr<unsigned char[]> in_, out_;
};

// The last kWindow bytes of what went through it; `have` of them are real.
struct Tail {
  unsigned char b[kWindow];
  size_t have = 0;
  void start(const unsigned char* dict) {
    std::memcpy(b, dict, kWindow);
    have = kWindow;
  }
  void add(const unsigned char* p, size_t n) {
    if (n >= kWindow) {
      std::memcpy(b, p + n - kWindow, kWindow);
    } else {
      std::memmove(b, b + n, kWindow - n);
      std::memcpy(b + kWindow - n, p, n);
    }
    have = std::min(kWindow, have + n);
  }
};

// Runs f(i) for i = 0, 1, ... on up to `threads` threads, the caller's among them.
template <class F>
void onThreads(unsigned threads, F&& f) {
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      pool.emplace_back([&f, i] { f(i); });
    } catch (const std::exception&) {
      break;  // fewer threads: the work is shared among those there are
    }
  }
  f(0);
  for (std::thread& t : pool) t.join();
}

// The 32 bits at bit `pos` of the n bytes at p, lowest first (0 past the end).
uint32_t bitsAt(const unsigned char* p, size_t n, uint64_t pos) {
  const size_t byte = static_cast<size_t>(pos / 8);
  uint64_t w = 0;
  if (byte + 8 <= n) std::memcpy(&w, p + byte, 8);
  else
    for (size_t i = byte; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * (i - byte));
  return static_cast<uint32_t>(w >> (pos % 8));
}

// Reads the bits of a block header in turn.
struct HeaderBits {
  const unsigned char* p;
  size_t n;
  uint64_t pos;
  unsigned take(unsigned k) {
    const unsigned v = bitsAt(p, n, pos) & ((1u << k) - 1);
    pos += k;
    return v;
  }
};

// Kraft's sum of code lengths (up to 15) in units of 2^-15: 1 << 15 for a complete code.
uint32_t kraft(const uint8_t* lens, size_t count, unsigned* longest) {
  uint32_t sum = 0;
  *longest = 0;
  for (size_t i = 0; i < count; ++i)
    if (lens[i]) {
      sum += 1u << (15 - lens[i]);
      *longest = std::max<unsigned>(*longest, lens[i]);
    }
  return sum;
}

// A code zlib takes: complete, or a single code of one bit (or, for distances, none at all).
bool usableCode(const uint8_t* lens, size_t count, bool emptyOk) {
  unsigned longest;
  const uint32_t sum = kraft(lens, count, &longest);
  return sum == 1u << 15 || (longest == 1 && sum == 1u << 14) || (emptyOk && longest == 0);
}

// Whether a dynamic block's header (RFC 1951 3.2.7) reads soundly from h: the code-length
// code complete, the run-length coded lengths within their count, an end-of-block code, and
// literal/length and distance codes that zlib would build.
bool dynamicHeaderHolds(HeaderBits h) {
  constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const unsigned nlen = h.take(5) + 257, ndist = h.take(5) + 1, ncode = h.take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncode; ++i) cl[kOrder[i]] = static_cast<uint8_t>(h.take(3));
  unsigned longest;
  if (kraft(cl, 19, &longest) != 1u << 15) return false;
  // The code-length code, canonical (as puff decodes it).
  uint16_t count[8] = {}, offs[8] = {}, symbol[19];
  for (uint8_t l : cl) count[l]++;
  for (unsigned l = 1; l < 7; ++l) offs[l + 1] = static_cast<uint16_t>(offs[l] + count[l]);
  for (unsigned sym = 0; sym < 19; ++sym)
    if (cl[sym]) symbol[offs[cl[sym]]++] = static_cast<uint16_t>(sym);
  uint8_t lens[286 + 30] = {};
  for (unsigned i = 0; i < nlen + ndist;) {
    int code = 0, first = 0, index = 0, sym = -1;
    for (unsigned l = 1; l <= 7; ++l) {
      code |= static_cast<int>(h.take(1));
      if (code - first < count[l]) {
        sym = symbol[index + code - first];
        break;
      }
      index += count[l];
      first = (first + count[l]) << 1;
      code <<= 1;
    }
    if (sym < 0) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned repeat, value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + h.take(2);
    } else {
      repeat = sym == 17 ? 3 + h.take(3) : 11 + h.take(7);
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat--) lens[i++] = static_cast<uint8_t>(value);
  }
  if (lens[256] == 0) return false;
  return usableCode(lens, nlen, false) && usableCode(lens + nlen, ndist, true);
}

// Whether a stored or dynamic block header may begin at `bit`: a stored one's LEN is the
// complement of its NLEN, a dynamic one's header reads soundly. Nearly every bit fails here at
// once; the few that pass are tried by decoding. Fixed-code blocks, which have no header to
// check, are not looked for.
bool mayStartBlock(const unsigned char* p, size_t n, uint64_t bit) {
  const uint32_t head = bitsAt(p, n, bit);
  const unsigned type = head >> 1 & 3;
  if (type == 0) {
    const uint64_t at = (bit + 3 + 7) / 8;
    // The bits up to the byte boundary are zeros as encoders write them (the format leaves them
    // free, so a start this refuses is only a start not taken).
    if (at + 4 > n || (bitsAt(p, n, bit + 3) & ((1u << (8 * at - bit - 3)) - 1)) != 0) return false;
    const unsigned len = p[at] | p[at + 1] << 8, nlen = p[at + 2] | p[at + 3] << 8;
    return len == (~nlen & 0xFFFF);
  }
  if (type != 2 || (head >> 3 & 31) > 29 || (head >> 8 & 31) > 29) return false;
  return dynamicHeaderHolds(HeaderBits{p, n, bit + 3});
}

// The first bit before `to` where a block begins whose header reads soundly, that decodes
// without fault to its end, and after which another sound header follows (or the stream ends). A bit that only looked like a start is still caught by the chunk
// before it, whose decode does not end there.
int64_t firstBlockStart(const unsigned char* p, size_t n, uint64_t to) {
  resync::MarkedInflater trial(p, n, false);
  for (uint64_t bit = 0; bit < to; ++bit) {
    // Only a dynamic block starts a chunk: a stored block's header reads the same from any of
    // the zero bits before its byte boundary (and from the end of the code before it), so the
    // bit it begins on cannot be told.
    if ((bitsAt(p, n, bit) >> 1 & 3) != 2 || !mayStartBlock(p, n, bit)) continue;
    trial.start(bit, false);
    const resync::Progress got = trial.run(nullptr, false, 1, true);
    if (got.stop == resync::Stop::kFinalBlock) return static_cast<int64_t>(bit);
    if (got.stop != resync::Stop::kBlockLimit) continue;
    if (mayStartBlock(p, n, got.bit)) return static_cast<int64_t>(bit);
  }
  return -1;
}

// The block starts the chunks begin on: the stream's own, then the first found in the span
// after each chunk-size step (a step where none is found joins its chunk to the one before).
// Empty when the data cannot be read.
std::vector<uint64_t> findStarts(const Source& src, uint64_t compLen, uint64_t chunk, unsigned threads) {
  const size_t steps = static_cast<size_t>((compLen + chunk - 1) / chunk);
  std::vector<int64_t> found(steps, -1);
  std::atomic<size_t> next{1};
  std::atomic<bool> readFailed{false};
  onThreads(threads, [&](unsigned) {
    std::unique_ptr<unsigned char[]> buf;
    try {
      buf.reset(new unsigned char[kSearchSpan + kSearchConfirm]);
    } catch (const std::bad_alloc&) {
      readFailed = true;
      return;
    }
    for (size_t k; (k = next.fetch_add(1)) < steps;) {
      const uint64_t from = k * chunk;
      const uint64_t len = std::min(kSearchSpan + kSearchConfirm, compLen - from);
      if (src.readAt(from, buf.get(), static_cast<size_t>(len)) != static_cast<int64_t>(len)) {
        readFailed = true;
        return;
      }
      const bool ends = from + len == compLen;
      const uint64_t span = std::min({chunk, kSearchSpan, ends ? len : len - std::min(len, kSearchConfirm)});
      if (span == 0) continue;
      const int64_t bit = firstBlockStart(buf.get(), static_cast<size_t>(len), span * 8);
      if (bit >= 0) found[k] = static_cast<int64_t>(from * 8) + bit;
    }
  });
  std::vector<uint64_t> starts;
  if (readFailed) return starts;
  starts.push_back(0);
  for (size_t k = 1; k < steps; ++k)
    if (found[k] > static_cast<int64_t>(starts.back())) starts.push_back(static_cast<uint64_t>(found[k]));
  return starts;
}

struct Chunk {
  uint64_t startBit = 0, endBit = 0;
  uint64_t offset = 0;  // where its output begins, once it is resolved
  uint64_t length = 0;  // its output's length, from the first pass (the first chunk: the second)
  std::unique_ptr<unsigned char[]> lo, hi;  // the first pass's ends, after each stand-in window
  std::unique_ptr<unsigned char[]> window;  // the 32 KiB of output at its end, known
  size_t have = 0;                          // of them, real (less at the stream's start)
  size_t prev = 0;                          // the chunk before it, once it is resolved
  uint32_t crc = 0;
  bool dropped = false;  // joined to the chunk before it, whose decode ran on through its start
  bool bad = false;      // its first pass failed: damage, unless the chunk before runs through its start
  bool marked = false, resolved = false, taken = false;
};

// Where a chunk's second pass reads and writes, taken while the chunks are locked.
struct Span {
  uint64_t startBit, endBit, offset, length;
};

// What the first pass found of a chunk.
struct Marked {
  uint64_t length = 0;
  std::unique_ptr<unsigned char[]> lo, hi;
};

constexpr size_t kNone = SIZE_MAX;

// The two passes over the chunks, shared by the threads. A thread takes the next chunk to be
// written once it and the window before it are resolved, else the next chunk of the first pass
// (within the bound ahead), else waits. A chunk whose decode ran past the next one's start
// without a block ending there takes the next one's data in and is decoded again.
class TwoPass {
 public:
  TwoPass(const Source& src, const std::vector<uint64_t>& starts, uint64_t compLen, uint64_t bound, Target& out,
          unsigned threads)
      : src_(src), out_(out), bound_(bound), totalBits_(compLen * 8), ahead_(kMarkedAheadPerThread * threads),
        chunks_(starts.size()), live_(starts.size()) {
    for (size_t k = 0; k < starts.size(); ++k) {
      chunks_[k].startBit = starts[k];
      chunks_[k].endBit = k + 1 < starts.size() ? starts[k + 1] : totalBits_;
    }
  }

  // A thread's share of the work; a thread that runs out of memory stops them all.
  void work() {
    try {
      loop();
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> g(m_);
      failed_ = true;
      cv_.notify_all();
    }
  }
  bool failed() const { return failed_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  void loop();
  End mark(Inflater& inf, uint64_t startBit, uint64_t endBit, Marked* got);
  End write(Inflater& inf, const Span& c, bool first, const unsigned char* dict, size_t have, Tail* tail,
            uint64_t* length, uint32_t* crc);
  bool takeWrite(std::unique_lock<std::mutex>& lock, Inflater& inf, unsigned char* dict);
  bool takeMark(std::unique_lock<std::mutex>& lock, Inflater& inf);
  bool join(size_t k);
  size_t nextLive(size_t k) const {
    while (k < chunks_.size() && chunks_[k].dropped) ++k;
    return k;
  }
  bool resolve(size_t k, size_t prev);
  void resolveReady();
  void release(size_t k);

  const Source& src_;
  Target& out_;
  const uint64_t bound_, totalBits_;
  const size_t ahead_;
  std::vector<Chunk> chunks_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t nextMarked_ = 1, nextWrite_ = 0, lastResolved_ = kNone, written_ = 0, live_, joins_ = 0;
  bool failed_ = false;
};

// The first pass over a chunk: its output's length and its end after each stand-in window.
End TwoPass::mark(Inflater& inf, uint64_t startBit, uint64_t endBit, Marked* got) {
  const Markers& mk = markers();
  uint64_t lengths[2] = {0, 0};
  std::unique_ptr<unsigned char[]> ends[2];
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned char* dict = pass ? mk.hi : mk.lo;
    auto tail = std::make_unique<Tail>();
    tail->start(dict);
    ChunkFeed feed(src_, startBit, endBit, endBit != totalBits_);
    auto take = [&](const unsigned char* p, size_t n) {
      tail->add(p, n);
      lengths[pass] += n;
      return lengths[pass] <= bound_;
    };
    End e = inf.run(feed, dict, kWindow, take);
    if (e != End::kExact) return e;
    ends[pass].reset(new unsigned char[kWindow]);
    std::memcpy(ends[pass].get(), tail->b, kWindow);
  }
  if (lengths[0] != lengths[1]) return End::kBad;
  got->length = lengths[0];
  got->lo = std::move(ends[0]);
  got->hi = std::move(ends[1]);
  return End::kExact;
}

// The second pass over a chunk: decoded after its known window into place, its CRC-32 taken.
End TwoPass::write(Inflater& inf, const Span& c, bool first, const unsigned char* dict, size_t have, Tail* tail,
                   uint64_t* length, uint32_t* crc) {
  const uint64_t offset = c.offset;
  const uint64_t known = c.length;
  uint64_t made = 0;
  uint32_t sum = 0;
  ChunkFeed feed(src_, c.startBit, c.endBit, c.endBit != totalBits_);
  auto take = [&](const unsigned char* p, size_t n) {
    if (offset + made + n > bound_ || (!first && made + n > known)) return false;
    if (!out_.writeAt(offset + made, p, n)) return false;
    sum = crc32Update(sum, p, n);
    if (tail) tail->add(p, n);
    made += n;
    return true;
  };
  End e = inf.run(feed, dict, have, take);
  if (e == End::kExact && !first && made != known) return End::kBad;
  *length = made;
  *crc = sum;
  return e;
}

// Joins the chunk after chunk k to it (with m_): false where there is none, k was itself joined
// to the one before, or joins have come too often to be chance.
bool TwoPass::join(size_t k) {
  const size_t j = nextLive(k + 1);
  if (chunks_[k].dropped || j >= chunks_.size() || ++joins_ > kMostJoins + chunks_.size() / 8) return false;
  chunks_[k].endBit = chunks_[j].endBit;
  chunks_[j].dropped = true;
  chunks_[j].marked = false;
  chunks_[j].lo.reset();
  chunks_[j].hi.reset();
  live_--;
  return true;
}

// Chunk k's end window from the one before it: each byte its own, or the earlier window's byte
// at the place its two markers name. False where a byte names a place before the stream began.
bool TwoPass::resolve(size_t k, size_t p) {
  Chunk& prev = chunks_[p];
  Chunk& c = chunks_[k];
  c.prev = p;
  c.offset = prev.offset + prev.length;
  if (c.offset + c.length > bound_) return false;
  c.have = static_cast<size_t>(std::min<uint64_t>(kWindow, prev.have + c.length));
  c.window.reset(new unsigned char[kWindow]);
  const size_t firstKnown = kWindow - prev.have;
  for (size_t j = kWindow - c.have; j < kWindow; ++j) {
    const unsigned char a = c.lo[j], b = c.hi[j];
    if (a == b) {
      c.window[j] = a;
      continue;
    }
    const size_t high = static_cast<unsigned char>(b - a - 1);
    const size_t place = high << 8 | a;
    if (high >= kWindow >> 8 || place < firstKnown) return false;
    c.window[j] = prev.window[place];
  }
  c.lo.reset();
  c.hi.reset();
  c.resolved = true;
  return true;
}

// Resolves every chunk whose first pass is done and whose predecessor is resolved (with m_).
void TwoPass::resolveReady() {
  while (!failed_ && lastResolved_ != kNone) {
    const size_t k = nextLive(lastResolved_ + 1);
    if (k >= chunks_.size()) return;
    // The chunk before ended exactly where this one begins: its start was real, its fault is.
    if (chunks_[k].bad) {
      failed_ = true;
      return;
    }
    if (!chunks_[k].marked) return;
    if (!resolve(k, lastResolved_)) {
      failed_ = true;
      return;
    }
    lastResolved_ = k;
    release(k);
  }
}

// The window before chunk k is let go once chunk k has both taken it and been resolved.
void TwoPass::release(size_t k) {
  if (k > 0 && chunks_[k].taken && chunks_[k].resolved) chunks_[chunks_[k].prev].window.reset();
}

// The next chunk's second pass, where it is ready (with m_, which it lets go meanwhile).
bool TwoPass::takeWrite(std::unique_lock<std::mutex>& lock, Inflater& inf, unsigned char* dict) {
  nextWrite_ = nextLive(nextWrite_);
  const size_t k = nextWrite_;
  if (k >= chunks_.size() || (k > 0 && !chunks_[k].resolved)) return false;
  nextWrite_++;
  size_t have = 0;
  if (k > 0) {
    const Chunk& prev = chunks_[chunks_[k].prev];
    have = prev.have;
    std::memcpy(dict, prev.window.get() + kWindow - have, have);
  }
  chunks_[k].taken = true;
  release(k);
  std::unique_ptr<Tail> tail(k == 0 ? new Tail() : nullptr);
  End e;
  uint64_t length = 0;
  uint32_t crc = 0;
  do {
    const Span c = {chunks_[k].startBit, chunks_[k].endBit, chunks_[k].offset, chunks_[k].length};
    lock.unlock();
    if (tail) tail->have = 0;
    e = write(inf, c, k == 0, dict, have, tail.get(), &length, &crc);
    lock.lock();
    // Only the first chunk is written without a first pass that proved its end.
  } while (e == End::kMissed && k == 0 && join(k));
  if (e != End::kExact) failed_ = true;
  chunks_[k].length = length;
  chunks_[k].crc = crc;
  if (!failed_ && k == 0) {
    Chunk& c = chunks_[0];
    c.have = tail->have;
    c.window.reset(new unsigned char[kWindow]);
    std::memcpy(c.window.get(), tail->b, kWindow);
    c.resolved = true;
    lastResolved_ = 0;
    resolveReady();
  }
  written_++;
  return true;
}

// The next chunk's first pass, where one may run (with m_, which it lets go meanwhile).
bool TwoPass::takeMark(std::unique_lock<std::mutex>& lock, Inflater& inf) {
  nextMarked_ = nextLive(nextMarked_);
  const size_t k = nextMarked_;
  const size_t base = lastResolved_ == kNone ? 0 : lastResolved_;
  if (k >= chunks_.size() || k > base + ahead_) return false;
  nextMarked_++;
  End e;
  Marked got;
  do {
    const uint64_t startBit = chunks_[k].startBit, endBit = chunks_[k].endBit;
    lock.unlock();
    e = mark(inf, startBit, endBit, &got);
    lock.lock();
  } while (e == End::kMissed && join(k));
  if (chunks_[k].dropped) return true;  // joined meanwhile to the chunk before: its work is moot
  if (e != End::kExact) {
    chunks_[k].bad = true;
    resolveReady();
    return true;
  }
  chunks_[k].length = got.length;
  chunks_[k].lo = std::move(got.lo);
  chunks_[k].hi = std::move(got.hi);
  chunks_[k].marked = true;
  resolveReady();
  return true;
}

void TwoPass::loop() {
  Inflater inf;
  std::unique_ptr<unsigned char[]> dict(new unsigned char[kWindow]);
  std::unique_lock<std::mutex> lock(m_);
  while (!failed_ && written_ < live_) {
    if (takeWrite(lock, inf, dict.get()) || takeMark(lock, inf)) {
      cv_.notify_all();
      continue;
    }
    cv_.wait(lock);
  }
  cv_.notify_all();
}

}  // namespace

uint64_t chooseChunkBytes(uint64_t compLen, unsigned threads) {
  const uint64_t even = compLen / (kChunksPerThread * std::max(threads, 1u));
  return std::clamp(even, kSmallestChunk, kLargestChunk);
}

namespace {

bool inflateOnThreads(const Source& src, uint64_t compLen, uint64_t bound, Target& out, const Plan& plan,
                      Outcome* got) {
  const unsigned threads = std::max(plan.threads, 1u);
  const uint64_t chunk = plan.chunkBytes ? plan.chunkBytes : chooseChunkBytes(compLen, threads);
  const std::vector<uint64_t> starts = findStarts(src, compLen, chunk, threads);
  if (starts.size() < 2) return false;  // no block start found: nothing to share

  TwoPass passes(src, starts, compLen, bound, out, threads);
  onThreads(threads, [&](unsigned) { passes.work(); });
  if (passes.failed()) return false;
  Outcome o;
  for (const Chunk& c : passes.chunks()) {
    if (c.dropped) continue;
    o.crc = static_cast<uint32_t>(crc32_combine(o.crc, c.crc, static_cast<z_off_t>(c.length)));
    o.size += c.length;
  }
  for (const Chunk& c : passes.chunks()) o.chunks += c.dropped ? 0 : 1;
  *got = o;
  return true;
}

}  // namespace

bool inflateParallel(const Source& src, uint64_t compLen, uint64_t bound, Target& out, const Plan& plan,
                     Outcome* got) {
  if (compLen == 0) return false;
  try {
    return inflateOnThreads(src, compLen, bound, out, plan, got);
  } catch (const std::exception&) {
    return false;  // no memory, or no thread to be had: one thread decodes it
  }
}

}  // namespace pinflate
