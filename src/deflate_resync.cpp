// deflate_resync.cpp - the marked inflater, the search for a block after damage and the plan
// of the segments after it, for deflate and Deflate64. Written to be read rather than to be
// fast: it decodes only what damage left behind, and only once or twice.
#include "deflate_resync.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace resync {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

namespace {

// Fixed by the deflate format (RFC 1951) and by Deflate64's changes to it.
constexpr unsigned kMaxCodeBits = 15;   // longest Huffman code
constexpr int kLitLenSymbols = 288;     // 286 and 287 have fixed codes but no meaning
constexpr int kMaxDynamicLitLen = 286;  // the most a dynamic header may declare
constexpr int kDistSymbols = 32;        // deflate gives 30 a meaning, Deflate64 all 32
constexpr int kDeflateDistSymbols = 30;
constexpr int kCodeLenSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr unsigned kLongestMatch = 258;  // deflate's; Deflate64's code 285 reaches 65538
constexpr uint8_t kCodeLenOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Length codes 257..285: deflate's 285 means 258; Deflate64's takes 16 extra bits on 3.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[kDistSymbols] = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,    49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[kDistSymbols] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                              7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// The window is a ring of 64 KiB, enough for both formats. Each place holds a byte's mark
// (deflate_resync.h): its value, or which byte before the decode began it copies.
constexpr size_t kWindow = size_t{1} << 16;

// Chosen here: codes of up to kFastBits bits are found by one table lookup, longer ones bit by
// bit; output goes to the sink in pieces of kPiece bytes.
constexpr unsigned kFastBits = 9;
constexpr size_t kPiece = size_t{64} << 10;
// A block header is taken for real when the decode from it passes, without a fault, two
// dynamic or stored headers (random bits pass one dynamic header about once in 10^5 places,
// and a stored one's length check once in 65536; a dynamic code that passed decodes any bits
// without fault), or, in fixed-code blocks, which have no header to check but invalid codes,
// this many symbols (random bits give an invalid code about once in 50 symbols). The trial
// gives up after kConfirmBlocks blocks.
constexpr uint64_t kConfirmStrong = 2;
constexpr uint64_t kConfirmSymbols = 2048;
constexpr uint64_t kConfirmBlocks = 8;
// What the searches after one damage may decode in all their trials together (symbols, and
// bytes where they are made; every trial counts kTrialCost more, for its header and tables),
// about a tenth of a second: garbage where a header parses at every bit would otherwise cost
// a second a megabyte, and a damaged entry may be searched again after every later damage.
// It covers the next block of zlib's encoder (tens of KiB of compressed data) several times
// over; a block start further away than the budget reaches is not found.
constexpr uint64_t kSearchBudget = uint64_t{1} << 23;
constexpr uint64_t kTrialCost = 64;
// Fixed-code blocks have no header to refuse a start by, so a trial at every bit that says
// "fixed" decodes garbage for a while: they are tried only where no stored or dynamic block
// follows the damage in the data held, and then within this smaller budget.
constexpr uint64_t kFixedSearchBudget = uint64_t{1} << 21;
// A final dynamic or stored block that ends with the data is taken for the stream's end when
// it produced at least this much (a short garbage block may end there by chance).
constexpr uint64_t kShortestFinalTail = 32;
// The zlib encoder sends a run of one byte as a match of distance 1 after at most two
// literals; this many literals in a row that repeat the byte before them are damage.
constexpr int kLiteralRunLimit = 4;
// Damage shows some symbols after it begins (random bits break the encoder's rules about once
// in 30 symbols, but the output they give may look sound for longer): the output of this many
// symbols before the sign is not trusted either.
constexpr size_t kDistrusted = 256;
// Damage that zeroed or erased bytes leaves a run of 0x00 or 0xFF bytes, which Huffman-coded
// data does not hold (it would decode to one symbol again and again): a run this long near
// where the damage showed is taken for the damage itself, and bounds it on both sides.
constexpr size_t kFillRun = 16;
constexpr size_t kFillReach = 8192;  // how far before the sign of damage such a run may begin
// After damage, a decode with the damaged block's codes falls into step with the data within
// a few symbols; its output is trusted only this many symbols after the last sign of damage
// (fewer after a run of fill, whose end is the damage's end).
constexpr size_t kBridgeMargin = kDistrusted;
// What the trials after one damage may decode in all (symbols and bytes, and kTrialCost each):
// where a block header was lost with the damage, no trial ends at the next block, and each
// runs on to the next block's start; its own budget, so that the searches keep theirs.
constexpr uint64_t kBridgeBudget = uint64_t{1} << 22;
constexpr size_t kFillMargin = 16;
// Whether a decode is in step is seen by decodes begun at this many bits after its start,
// over its first kBridgeLog symbols.
constexpr uint64_t kPhases = 16;
constexpr size_t kBridgeLog = size_t{1} << 14;
// The encoder's rules are believed when this many symbols kept them before the first break:
// zlib's output never breaks them, while an encoder that parses otherwise (libdeflate's
// near-optimal parser, 7-Zip's) breaks them within its first block.
constexpr uint64_t kRulesProven = 8192;

// A canonical Huffman code (RFC 1951 3.2.2): how many codes of each length and the symbols in
// code order, as puff keeps them, with a table for the short codes in front.
struct Huffman {
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[kLitLenSymbols];
  uint16_t fast[1u << kFastBits];  // symbol << 4 | code length, or 0 where the code is longer
};

// Builds the code from its lengths: 0 when the code is complete, the number of unused codes
// (of the longest length) when it is incomplete, negative when it is over-subscribed.
int buildHuffman(Huffman& h, const uint8_t* lens, int n) {
  std::memset(h.count, 0, sizeof h.count);
  for (int s = 0; s < n; ++s) h.count[lens[s]]++;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return left;
  }
  uint16_t offs[kMaxCodeBits + 2] = {};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lens[s]) h.symbol[offs[lens[s]]++] = static_cast<uint16_t>(s);
  // Short codes in the table, indexed by the stream's next bits (first bit lowest), which
  // are the code's bits reversed.
  std::memset(h.fast, 0, sizeof h.fast);
  unsigned code = 0, index = 0;
  for (unsigned len = 1; len <= kFastBits; ++len, code <<= 1) {
    for (unsigned k = 0; k < h.count[len]; ++k, ++code, ++index) {
      unsigned rev = 0;
      for (unsigned i = 0; i < len; ++i) rev |= ((code >> i) & 1u) << (len - 1 - i);
      for (unsigned i = rev; i < (1u << kFastBits); i += 1u << len)
        h.fast[i] = static_cast<uint16_t>(h.symbol[index] << 4 | len);
    }
  }
  return left;
}

// zlib's rule: a code may be incomplete only when it is a single code of one bit (a block
// with one distance), or empty (a block without matches).
bool acceptable(const Huffman& h, int left) {
  if (left < 0) return false;
  if (left == 0) return true;
  for (unsigned len = 2; len <= kMaxCodeBits; ++len)
    if (h.count[len]) return false;
  return h.count[1] <= 1;
}

struct FixedCodes {
  Huffman lit, dist;
  FixedCodes() {
    uint8_t lens[kLitLenSymbols];
    for (int s = 0; s < kLitLenSymbols; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    buildHuffman(lit, lens, kLitLenSymbols);
    for (int s = 0; s < kDistSymbols; ++s) lens[s] = 5;
    buildHuffman(dist, lens, kDistSymbols);
  }
};
const FixedCodes& fixedCodes() {
  static const FixedCodes codes;
  return codes;
}

// The n bits (at most 32) at bit `pos`, lowest first; bits past the end read as 0.
uint32_t bitsAt(const unsigned char* data, size_t len, uint64_t pos, unsigned n) {
  size_t byte = static_cast<size_t>(pos >> 3);
  uint64_t w = 0;
  if (byte + 8 <= len) std::memcpy(&w, data + byte, 8);
  else
    for (size_t i = byte; i < len; ++i) w |= static_cast<uint64_t>(data[i]) << (8 * (i - byte));
  return static_cast<uint32_t>((w >> (pos & 7)) & ((uint64_t{1} << n) - 1));
}

constexpr int kBadCode = -1;
constexpr int kNoInput = -2;

}  // namespace

struct MarkedInflater::State {
  const unsigned char* data;
  size_t len;
  uint64_t totalBits;
  bool deflate64;
  std::unique_ptr<uint16_t[]> window{new uint16_t[kWindow]()};
  std::unique_ptr<unsigned char[]> piece{new unsigned char[kPiece]};
  Huffman lit{}, dist{};
  // The marks of the bytes before the decode began, where the caller knows them (preset).
  std::unique_ptr<uint16_t[]> before;
  size_t beforeLen = 0;
  // A resumed decode begins inside a block whose codes are in lit and dist.
  bool resumed = false;
  bool resumedLast = false;
  uint64_t limit = UINT64_MAX;  // the output after which the decode stops (kSinkFull)
  uint64_t bitLimit = UINT64_MAX;  // the bit past which a symbol may not begin (kError)
  bool limitReached = false;     // and the sink has what came before

  uint64_t pos = 0;
  bool streamStart = false;
  bool check = false;
  bool lengthOnly = false;
  ByteSink* sink = nullptr;
  size_t pieceLen = 0;
  Progress p;
  Stop why = Stop::kError;  // set by a routine that returns false
  // The encoder's rules: the byte after a match is not the byte after its source (else the
  // match would be longer), and a byte repeated is not sent as literals again and again.
  uint16_t afterSource = kMarkLost;
  bool afterPending = false;
  int literalRun = 0;
  // Where the output and the data stood at the start of each of the last kDistrusted symbols.
  uint64_t symbolStarts[kDistrusted] = {};
  uint64_t symbolBits[kDistrusted] = {};
  uint64_t noted = 0;
  // What callers asked to be told: the pairs of bytes the rule on matches compares where one
  // of them is a copy from before the decode, and where each symbol began.
  std::vector<RulePair>* pairs = nullptr;
  size_t pairCap = 0;
  std::vector<uint64_t>* bitLog = nullptr;
  size_t bitCap = 0;

  State(const unsigned char* d, size_t n, bool d64) : data(d), len(n), totalBits(uint64_t{n} * 8), deflate64(d64) {}

  bool have(unsigned n) const { return pos + n <= totalBits; }
  uint32_t take(unsigned n) {
    uint32_t v = bitsAt(data, len, pos, n);
    pos += n;
    return v;
  }
  bool fail(Stop s) {
    why = s;
    return false;
  }

  // The next symbol of code h, kBadCode where the bits are no code, kNoInput where the data
  // ends first.
  int symbol(const Huffman& h) {
    uint32_t look = bitsAt(data, len, pos, kMaxCodeBits);
    unsigned n;
    int sym;
    if (uint16_t e = h.fast[look & ((1u << kFastBits) - 1)]) {
      n = e & 15;
      sym = e >> 4;
    } else {
      // Canonical decoding, one bit at a time, as puff does it.
      int code = 0, first = 0, index = 0;
      for (n = 1; n <= kMaxCodeBits; ++n) {
        code |= static_cast<int>((look >> (n - 1)) & 1);
        int count = h.count[n];
        if (code - first < count) break;
        index += count;
        first = (first + count) << 1;
        code <<= 1;
      }
      if (n > kMaxCodeBits) return have(kMaxCodeBits) ? kBadCode : kNoInput;
      sym = h.symbol[index + (code - first)];
    }
    if (!have(n)) return kNoInput;
    pos += n;
    return sym;
  }

  bool flush() {
    if (sink && pieceLen && !sink->put(piece.get(), pieceLen)) return fail(Stop::kSinkFull);
    pieceLen = 0;
    return true;
  }
  bool put(uint16_t v) {
    if (p.produced >= limit) {
      limitReached = true;
      return fail(Stop::kSinkFull);
    }
    window[p.produced & (kWindow - 1)] = v;
    p.produced++;
    if (markKnown(v)) p.known++;
    if (!sink) return true;
    piece[pieceLen++] = markKnown(v) ? static_cast<unsigned char>(v) : 0;  // an unknown byte goes out as 0
    return pieceLen < kPiece || flush();
  }
  uint16_t back(uint64_t dist) const {
    if (dist <= p.produced) return window[(p.produced - dist) & (kWindow - 1)];
    uint64_t k = dist - p.produced;  // places before the decode began
    if (k <= beforeLen) return before[beforeLen - k];
    return k <= kMarkLost - kMarkCopy ? static_cast<uint16_t>(kMarkCopy + k - 1) : kMarkLost;
  }
  // Whether a symbol whose first byte is `first` breaks the encoder's rule on matches.
  bool extendsMatch(uint16_t first) {
    if (!afterPending) return false;
    afterPending = false;
    const bool known = markKnown(afterSource) && markKnown(first);
    if (pairs && !known && pairs->size() < pairCap && afterSource != kMarkLost && first != kMarkLost)
      pairs->push_back({afterSource, first, p.produced});
    return check && known && first == afterSource;
  }
  void noteSymbol(uint64_t bit) {
    p.symbols++;
    symbolBits[noted % kDistrusted] = bit;
    symbolStarts[noted++ % kDistrusted] = p.produced;
    if (bitLog && bitLog->size() < bitCap) bitLog->push_back(bit);
  }
  // The output before damage showed, less what the last symbols of its block made.
  uint64_t trusted() const {
    uint64_t back = noted >= kDistrusted ? symbolStarts[noted % kDistrusted] : 0;
    return std::max(back, p.blockStartProduced);
  }
  bool suspect() {
    p.suspectProduced = trusted();
    return fail(Stop::kSuspect);
  }

  bool literal(unsigned char c) {
    if (extendsMatch(c)) return suspect();
    if (check) {
      literalRun = back(1) == c ? literalRun + 1 : 0;
      if (literalRun >= kLiteralRunLimit) return suspect();
    }
    return put(c);
  }
  bool match(unsigned length, unsigned distance) {
    if (streamStart && distance > p.produced) return fail(Stop::kError);  // too far back
    if (lengthOnly) {
      p.produced += length;  // a Deflate64 match may copy 64 KiB: a search's trial only counts
      return true;
    }
    if (extendsMatch(back(distance))) return suspect();
    literalRun = 0;
    for (unsigned i = 0; i < length; ++i)
      if (!put(back(distance))) return false;
    // The zlib encoder extends every match as far as it goes, up to the longest length.
    if (!deflate64 && length < kLongestMatch) {
      afterSource = back(distance);
      afterPending = true;
    }
    return true;
  }

  // A stored block: to the next byte boundary, LEN and its complement NLEN, LEN bytes.
  bool stored() {
    pos = (pos + 7) & ~uint64_t{7};
    if (!have(32)) return fail(Stop::kInputEnd);
    uint32_t n = take(16);
    if (take(16) != (~n & 0xFFFF)) return fail(Stop::kError);
    if (!have(8 * n)) return fail(Stop::kInputEnd);
    // Stored bytes are no literals of the encoder's choosing: its rules do not hold here.
    afterPending = false;
    literalRun = 0;
    p.symbols += n;
    for (uint32_t i = 0; i < n; ++i)
      if (!put(static_cast<uint16_t>(take(8)))) return false;
    return true;
  }

  // The literals and matches of a Huffman-coded block, up to its end-of-block code.
  bool codes(const Huffman& litCode, const Huffman& distCode) {
    const int distSymbols = deflate64 ? kDistSymbols : kDeflateDistSymbols;
    for (;;) {
      const uint64_t at = pos;
      if (at > bitLimit) return fail(Stop::kError);
      int sym = symbol(litCode);
      if (sym < 0) return fail(sym == kNoInput ? Stop::kInputEnd : Stop::kError);
      noteSymbol(at);
      if (sym < kEndOfBlock) {
        if (!literal(static_cast<unsigned char>(sym))) return false;
        continue;
      }
      if (sym == kEndOfBlock) return true;
      sym -= kEndOfBlock + 1;
      if (sym >= 29) return fail(Stop::kError);
      unsigned extra = deflate64 && sym == 28 ? 16 : kLengthExtra[sym];
      unsigned base = deflate64 && sym == 28 ? 3 : kLengthBase[sym];
      if (!have(extra)) return fail(Stop::kInputEnd);
      unsigned length = base + take(extra);
      int d = symbol(distCode);
      if (d < 0) return fail(d == kNoInput ? Stop::kInputEnd : Stop::kError);
      if (d >= distSymbols) return fail(Stop::kError);
      if (!have(kDistExtra[d])) return fail(Stop::kInputEnd);
      unsigned distance = kDistBase[d] + take(kDistExtra[d]);
      if (!match(length, distance)) return false;
    }
  }

  // A dynamic block's header: the code of the code lengths, then the lengths of the
  // literal/length and distance codes, run-length coded with it; they are left in lit and dist.
  bool dynamicCodes() {
    if (!have(14)) return fail(Stop::kInputEnd);
    int nlen = static_cast<int>(take(5)) + 257;
    int ndist = static_cast<int>(take(5)) + 1;
    int ncode = static_cast<int>(take(4)) + 4;
    if (nlen > kMaxDynamicLitLen || ndist > (deflate64 ? kDistSymbols : kDeflateDistSymbols)) return fail(Stop::kError);
    if (!have(3 * ncode)) return fail(Stop::kInputEnd);
    uint8_t lens[kLitLenSymbols + kDistSymbols] = {};
    for (int i = 0; i < ncode; ++i) lens[kCodeLenOrder[i]] = static_cast<uint8_t>(take(3));
    Huffman& lencode = lit;  // borrowed for the code lengths' code
    if (buildHuffman(lencode, lens, kCodeLenSymbols) != 0) return fail(Stop::kError);  // must be complete
    std::memset(lens, 0, kCodeLenSymbols);
    for (int i = 0; i < nlen + ndist;) {
      int sym = symbol(lencode);
      if (sym < 0) return fail(sym == kNoInput ? Stop::kInputEnd : Stop::kError);
      if (sym < 16) {
        lens[i++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      unsigned repeat;
      if (!have(7)) return fail(Stop::kInputEnd);
      if (sym == 16) {
        if (i == 0) return fail(Stop::kError);  // nothing to repeat
        value = lens[i - 1];
        repeat = 3 + take(2);
      } else {
        repeat = sym == 17 ? 3 + take(3) : 11 + take(7);
      }
      if (i + static_cast<int>(repeat) > nlen + ndist) return fail(Stop::kError);
      while (repeat--) lens[i++] = value;
    }
    if (lens[kEndOfBlock] == 0) return fail(Stop::kError);
    if (!acceptable(lit, buildHuffman(lit, lens, nlen))) return fail(Stop::kError);
    if (!acceptable(dist, buildHuffman(dist, lens + nlen, ndist))) return fail(Stop::kError);
    return true;
  }

  bool block(bool* last, bool* strong) {
    if (!have(3)) return fail(Stop::kInputEnd);
    *last = take(1) != 0;
    unsigned type = take(2);
    *strong = type == 0 || type == 2;
    switch (type) {
      case 0: return stored();
      case 1: {
        uint64_t before = p.symbols;
        bool ok = codes(fixedCodes().lit, fixedCodes().dist);
        p.fixedSymbols += p.symbols - before;
        return ok;
      }
      case 2: return dynamicCodes() && codes(lit, dist);
      default: return fail(Stop::kError);
    }
  }
};

MarkedInflater::MarkedInflater(const unsigned char* data, size_t len, bool deflate64)
    : s_(std::make_unique<State>(data, len, deflate64)) {}
MarkedInflater::~MarkedInflater() = default;

void MarkedInflater::start(uint64_t bit, bool streamStart) {
  State& s = *s_;
  s.pos = bit;
  s.streamStart = streamStart;
  s.resumed = false;
  s.p = Progress{};
  s.p.bit = s.p.blockStartBit = bit;
  s.afterPending = false;
  s.literalRun = 0;
  s.noted = 0;
}

bool MarkedInflater::resume(uint64_t headerBit, uint64_t bit) {
  State& s = *s_;
  start(headerBit, false);
  if (!s.have(3)) return false;
  s.resumedLast = s.take(1) != 0;
  switch (s.take(2)) {
    case 1:
      s.lit = fixedCodes().lit;
      s.dist = fixedCodes().dist;
      break;
    case 2:
      if (!s.dynamicCodes()) return false;
      break;
    default: return false;  // a stored block's bytes after damage need no codes to be found
  }
  start(bit, false);
  s.resumed = true;
  return true;
}

void MarkedInflater::preset(const uint16_t* before, size_t n) {
  State& s = *s_;
  n = std::min(n, kWindow);
  if (!s.before) s.before.reset(new uint16_t[kWindow]);
  std::copy(before, before + n, s.before.get());
  s.beforeLen = n;
}

void MarkedInflater::limitOutput(uint64_t n) { s_->limit = n; }
void MarkedInflater::limitBits(uint64_t bit) { s_->bitLimit = bit; }

void MarkedInflater::lastMarks(uint16_t* out, size_t n) const {
  const State& s = *s_;
  for (size_t i = 0; i < n; ++i) out[i] = s.back(n - i);
}

void MarkedInflater::collectPairs(std::vector<RulePair>* pairs, size_t cap) {
  s_->pairs = pairs;
  s_->pairCap = cap;
}

void MarkedInflater::logSymbolBits(std::vector<uint64_t>* bits, size_t cap) {
  s_->bitLog = bits;
  s_->bitCap = cap;
}

uint64_t MarkedInflater::producedAtSymbol(uint64_t bit) const {
  const State& s = *s_;
  const uint64_t held = std::min<uint64_t>(s.noted, kDistrusted);
  for (uint64_t i = 1; i <= held; ++i) {
    const uint64_t at = (s.noted - i) % kDistrusted;
    if (s.symbolBits[at] <= bit) return s.symbolStarts[at];
  }
  return UINT64_MAX;
}

Progress MarkedInflater::run(ByteSink* sink, bool checkEncoder, uint64_t maxBlocks, bool lengthOnly) {
  State& s = *s_;
  s.sink = sink;
  s.check = checkEncoder;
  s.lengthOnly = lengthOnly && !sink && !checkEncoder;
  s.pieceLen = 0;
  s.limitReached = false;
  for (uint64_t blocks = 0;; ++blocks) {
    if (blocks == maxBlocks) {
      s.p.stop = Stop::kBlockLimit;
      break;
    }
    s.p.blockStartBit = s.pos;
    s.p.blockStartProduced = s.p.produced;
    s.p.blockStartKnown = s.p.known;
    bool last = false, strong = false;
    bool ok;
    if (s.resumed) {
      s.resumed = false;
      last = s.resumedLast;
      ok = s.codes(s.lit, s.dist);
    } else {
      ok = s.block(&last, &strong);
    }
    if (!ok) {
      s.p.stop = s.why;
      if (s.why == Stop::kError) s.p.suspectProduced = s.trusted();
      break;
    }
    s.p.blocksEnded++;
    if (strong) s.p.strongBlocks++;
    // A flush ends a block, and the match before it may stop where the input given so far
    // did: the rule on matches holds only inside a block.
    s.afterPending = false;
    if (last) {
      s.p.stop = Stop::kFinalBlock;
      break;
    }
  }
  s.p.bit = s.pos;
  if ((s.p.stop != Stop::kSinkFull || s.limitReached) && !s.flush()) s.p.stop = Stop::kSinkFull;
  if (s.p.stop == Stop::kFinalBlock || s.p.stop == Stop::kBlockLimit) {
    s.p.blockStartBit = s.pos;
    s.p.blockStartProduced = s.p.produced;
    s.p.blockStartKnown = s.p.known;
  }
  return s.p;
}

namespace {

// A start is confirmed by what the decode from it did without a fault.
bool confirmed(const Progress& p, size_t len, bool dataEndsHere) {
  bool enough = p.strongBlocks >= kConfirmStrong || (p.blocksEnded >= 1 && p.fixedSymbols >= kConfirmSymbols);
  switch (p.stop) {
    case Stop::kBlockLimit: return enough;
    case Stop::kFinalBlock:
      // A fixed-code decode that starts in front of a fixed block may fall into step with
      // it and end where it ends: only a header, or enough symbols, tells a start.
      if (!dataEndsHere) return enough;
      return (p.bit + 7) / 8 == len && (enough || (p.strongBlocks >= 1 && p.produced >= kShortestFinalTail));
    case Stop::kInputEnd: return !dataEndsHere && enough;
    default: return false;
  }
}

}  // namespace

namespace {

int64_t searchOnce(const unsigned char* data, size_t len, bool deflate64, uint64_t from, uint64_t to,
                   bool dataEndsHere, bool checkEncoder, bool fixedToo, uint64_t budget, uint64_t* spentSoFar) {
  MarkedInflater inf(data, len, deflate64);
  to = std::min<uint64_t>(to, uint64_t{len} * 8);
  uint64_t& spent = *spentSoFar;
  for (uint64_t b = from; b + 3 <= to && spent < budget; ++b) {
    // The cheap refusals first: block type 3 does not exist, and a stored block's length
    // must be followed by its complement.
    unsigned type = bitsAt(data, len, b + 1, 2);
    if (type == 3 || (type == 1 && !fixedToo)) continue;
    if (type == 0) {
      uint64_t at = (b + 3 + 7) & ~uint64_t{7};
      if (at + 32 > uint64_t{len} * 8) continue;
      uint32_t n = bitsAt(data, len, at, 16);
      if (bitsAt(data, len, at + 16, 16) != (~n & 0xFFFF)) continue;
    }
    inf.start(b, false);
    const bool check = checkEncoder && !deflate64;
    const Progress p = inf.run(nullptr, check, kConfirmBlocks, !check);
    if (confirmed(p, len, dataEndsHere)) return static_cast<int64_t>(b);
    spent += kTrialCost + p.symbols + (check ? p.produced : 0);
  }
  return -1;
}

// A run of fill bytes, [begin, end) in bytes.
struct Fill {
  uint64_t begin = 0, end = 0;
};

// The last run of at least kFillRun bytes of 0x00 or of 0xFF that reaches past the damaged
// block's header and begins at most one byte after the sign of damage, within kFillReach
// before it.
bool fillNear(const unsigned char* data, size_t len, uint64_t header, uint64_t fail, Fill* f) {
  if (len == 0) return false;
  const uint64_t lo = std::max<uint64_t>(header / 8 + 1, fail / 8 > kFillReach ? fail / 8 - kFillReach : 0);
  uint64_t i = std::min<uint64_t>(fail / 8 + 1, len - 1);
  while (i >= lo && i < len) {
    const unsigned char c = data[i];
    if (c != 0x00 && c != 0xFF) {
      if (i == 0) break;
      --i;
      continue;
    }
    uint64_t a = i, b = i + 1;
    while (a > 0 && data[a - 1] == c) --a;
    while (b < len && data[b] == c) ++b;
    if (b - a >= kFillRun) {
      f->begin = a;
      f->end = b;
      return true;
    }
    if (a == 0) break;
    i = a - 1;
  }
  return false;
}

// The output before the symbol in which a run of fill begins at `bit`, by a decode from where
// `inf` was started to there; UINT64_MAX when that decode stops before.
uint64_t outputBeforeFill(MarkedInflater& inf, uint64_t bit) {
  inf.limitBits(bit);
  const Progress p = inf.run(nullptr, false);
  inf.limitBits(UINT64_MAX);
  return p.bit > bit ? inf.producedAtSymbol(bit) : UINT64_MAX;
}

// The first run of at least kFillRun bytes of 0x00 or of 0xFF from byte `from` to byte `to`.
bool firstFill(const unsigned char* data, uint64_t from, uint64_t to, Fill* f) {
  for (uint64_t i = from; i < to;) {
    const unsigned char c = data[i];
    uint64_t b = i + 1;
    if (c == 0x00 || c == 0xFF)
      while (b < to && data[b] == c) ++b;
    if (b - i >= kFillRun) {
      f->begin = i;
      f->end = b;
      return true;
    }
    i = b;
  }
  return false;
}

// Damaged Deflate64 data whose decode went on up to `end`: codes that take almost any bits
// (and a 64 KiB window) decode on through zeroed or erased bytes, for long or to the end. The
// first run of fill there is taken for the damage: the output before it is sound, and the
// search starts in its block.
bool damageAtFill(MarkedInflater& inf, const unsigned char* data, uint64_t end, Damage* d) {
  Fill f;
  if (!firstFill(data, 0, end / 8, &f)) return false;
  inf.start(0, true);
  inf.limitBits(f.begin * 8);
  const Progress q = inf.run(nullptr, false);
  inf.limitBits(UINT64_MAX);
  if (q.bit <= f.begin * 8) return false;
  d->keep = inf.producedAtSymbol(f.begin * 8);
  d->atFill = true;
  d->headerBit = q.blockStartBit;
  d->searchFrom = q.blockStartBit + 1;
  d->failBit = f.end * 8;
  return true;
}

// Stored and dynamic starts first, over all the data held; fixed-code starts only where
// there is none.
int64_t searchBlockStart(const unsigned char* data, size_t len, bool deflate64, uint64_t from, uint64_t to,
                         bool dataEndsHere, bool checkEncoder, uint64_t* spent) {
  int64_t b = searchOnce(data, len, deflate64, from, to, dataEndsHere, checkEncoder, false, kSearchBudget, spent);
  if (b >= 0) return b;
  uint64_t fixedSpent = 0;
  return searchOnce(data, len, deflate64, from, to, dataEndsHere, checkEncoder, true, kFixedSearchBudget, &fixedSpent);
}

}  // namespace

int64_t findBlockStart(const unsigned char* data, size_t len, bool deflate64, uint64_t from, uint64_t to,
                       bool dataEndsHere, bool checkEncoder) {
  uint64_t spent = 0;
  return searchBlockStart(data, len, deflate64, from, to, dataEndsHere, checkEncoder, &spent);
}

bool locateDamage(const unsigned char* data, size_t len, bool deflate64, Damage* d, uint64_t declared) {
  MarkedInflater inf(data, len, deflate64);
  inf.start(0, true);
  Progress p = inf.run(nullptr, !deflate64);
  d->rulesHold = !deflate64;
  if (p.stop == Stop::kSuspect && p.symbols < kRulesProven) {
    d->rulesHold = false;
    inf.start(0, true);
    p = inf.run(nullptr, false);
  }
  if (p.stop != Stop::kError && p.stop != Stop::kSuspect)
    return deflate64 && declared != UINT64_MAX && p.produced != declared && damageAtFill(inf, data, p.bit, d);
  // Deflate64's codes take almost any bits, so its decode may go on far past the damage before
  // it shows: the first run of fill before the sign is taken, however far back.
  if (deflate64 && damageAtFill(inf, data, std::min<uint64_t>(p.bit + 8, uint64_t{len} * 8), d)) return true;
  d->keep = p.suspectProduced;
  d->searchFrom = p.blockStartBit + 1;
  d->headerBit = p.blockStartBit;
  d->failBit = p.bit;
  // Zeroed or erased bytes: what was decoded before the run is sound.
  Fill f;
  if (fillNear(data, len, 0, p.bit, &f)) {
    inf.start(0, true);
    const uint64_t before = outputBeforeFill(inf, f.begin * 8);
    if (before != UINT64_MAX) {
      d->keep = before;
      d->atFill = true;
    }
  }
  return true;
}

namespace {

// Starts a decode where a planned segment begins.
bool startSegment(MarkedInflater& inf, const Segment& seg) {
  if (seg.headerBit >= 0) return inf.resume(static_cast<uint64_t>(seg.headerBit), seg.startBit);
  inf.start(seg.startBit, false);
  return true;
}

// Where, in the block whose header is at `header` and in which a decode went wrong at `fail`, a
// decode with the block's codes may start again: at a symbol past the damage, from which it
// ends the block exactly at `next`, the start of the next sound block. Trials start at every
// bit after the sign of damage (or after the run of fill that was the damage); those that
// fail show damage up to where they failed; the first that ends at `next` is in step with the
// data some symbols later. -1: none within the budget.
int64_t findBridge(const unsigned char* data, size_t len, bool deflate64, uint64_t header, uint64_t fail,
                   uint64_t next, bool check) {
  MarkedInflater inf(data, len, deflate64);
  inf.limitBits(next);  // a trial that passes the next block's start is not in step
  uint64_t spent = 0;
  Fill f;
  const bool filled = fillNear(data, len, header, fail, &f);
  uint64_t lastSign = filled ? f.end * 8 : fail;
  for (uint64_t q = lastSign; q < next && spent < kBridgeBudget; ++q) {
    if (!inf.resume(header, q)) return -1;
    const Progress p = inf.run(nullptr, check, 1);
    spent += kTrialCost + p.symbols + p.produced;
    if (p.stop == Stop::kBlockLimit && p.bit == next) {
      // Only the first kBridgeLog symbols are looked at (a symbol takes at most 48 bits).
      std::vector<uint64_t> bits;
      inf.resume(header, q);
      inf.limitBits(std::min<uint64_t>(next, q + 48 * kBridgeLog));
      inf.logSymbolBits(&bits, kBridgeLog);
      inf.run(nullptr, false, 1, true);
      inf.logSymbolBits(nullptr, 0);
      if (bits.empty()) return -1;
      inf.limitBits(bits.back());
      size_t i = static_cast<size_t>(std::lower_bound(bits.begin(), bits.end(), lastSign) - bits.begin());
      // Decodes begun at the next bits fall into step with this one: past the symbol where
      // the last of them does, all of them decode the same symbols, which are the data's.
      for (uint64_t phase = 1; phase <= kPhases && i < bits.size(); ++phase) {
        std::vector<uint64_t> other;
        inf.resume(header, q + phase);
        inf.logSymbolBits(&other, kBridgeLog);
        inf.run(nullptr, false, 1, true);
        inf.logSymbolBits(nullptr, 0);
        size_t joined = bits.size();
        for (uint64_t b : other) {
          auto it = std::lower_bound(bits.begin(), bits.end(), b);
          if (it != bits.end() && *it == b) {
            joined = static_cast<size_t>(it - bits.begin());
            break;
          }
        }
        i = std::max(i, joined);
      }
      i += filled ? kFillMargin : kBridgeMargin;
      return i < bits.size() ? static_cast<int64_t>(bits[i]) : -1;
    }
    lastSign = std::max(lastSign, p.bit);
  }
  return -1;
}

// Where a segment ends that the decode `p` of it found damaged: the output before the damage
// showed is kept (less what its last symbols made, or up to a run of fill), with its known
// bytes counted again where that is not at a block's end.
void endBeforeDamage(const unsigned char* data, size_t len, bool deflate64, const Progress& p, Segment* s) {
  s->endBit = p.blockStartBit;
  s->length = p.blockStartProduced;
  s->known = p.blockStartKnown;
  uint64_t end = std::max(p.suspectProduced, p.blockStartProduced);
  Fill f;
  if (fillNear(data, len, s->startBit, p.bit, &f)) {
    MarkedInflater again(data, len, deflate64);
    const uint64_t before = startSegment(again, *s) ? outputBeforeFill(again, f.begin * 8) : UINT64_MAX;
    if (before != UINT64_MAX) {
      end = before;
      s->endsAtFill = true;
    }
  }
  if (end == s->length || end > p.produced) return;
  MarkedInflater again(data, len, deflate64);
  if (!startSegment(again, *s)) return;
  again.limitOutput(end);
  s->known = again.run(nullptr, false).known;
  s->length = end;
}

}  // namespace

std::vector<Segment> planSegments(const unsigned char* data, size_t len, bool deflate64, uint64_t from,
                                  bool dataEndsHere, bool checkEncoder, int64_t damagedHeader, uint64_t failBit) {
  std::vector<Segment> segs;
  MarkedInflater inf(data, len, deflate64);
  const uint64_t total = uint64_t{len} * 8;
  checkEncoder = checkEncoder && !deflate64;
  uint64_t spent = 0;  // one budget for all the searches of the entry's data
  while (segs.size() < kMaxSegments && from < total) {
    int64_t b = searchBlockStart(data, len, deflate64, from, total, dataEndsHere, checkEncoder, &spent);
    if (b < 0) break;
    const int64_t bridge =
        damagedHeader < 0 ? -1
                          : findBridge(data, len, deflate64, static_cast<uint64_t>(damagedHeader), failBit,
                                       static_cast<uint64_t>(b), checkEncoder);
    Segment s;
    if (bridge >= 0 && inf.resume(static_cast<uint64_t>(damagedHeader), static_cast<uint64_t>(bridge))) {
      s.startBit = static_cast<uint64_t>(bridge);
      s.headerBit = damagedHeader;
    } else {
      inf.start(static_cast<uint64_t>(b), false);
      s.startBit = static_cast<uint64_t>(b);
    }
    Progress p = inf.run(nullptr, checkEncoder);
    Fill fill;
    if (deflate64 && (p.stop == Stop::kFinalBlock || p.stop == Stop::kInputEnd) &&
        firstFill(data, s.startBit / 8 + 1, p.bit / 8, &fill) && startSegment(inf, s)) {
      // Deflate64's codes take almost any bits: a decode that went on through a run of fill to
      // the end went through damage unseen. The segment ends where the run begins, as where a
      // sign of damage follows it.
      inf.limitBits(fill.begin * 8);
      p = inf.run(nullptr, checkEncoder);
      inf.limitBits(UINT64_MAX);
    }
    if (p.stop == Stop::kFinalBlock || p.stop == Stop::kInputEnd) {
      // The data ends here, whole or cut: everything decoded is kept.
      s.endBit = p.bit;
      s.length = p.produced;
      s.known = p.known;
      s.reachesEnd = p.stop == Stop::kFinalBlock;
      segs.push_back(s);
      break;
    }
    endBeforeDamage(data, len, deflate64, p, &s);
    if (s.length > 0) segs.push_back(s);
    // The damaged block's header is where that block began (the resumed block has none here).
    if (s.headerBit < 0 || p.blocksEnded > 0) damagedHeader = static_cast<int64_t>(p.blockStartBit);
    failBit = p.bit;
    from = p.blockStartBit + 1;
  }
  return segs;
}

namespace {

class NullSink : public ByteSink {
 public:
  bool put(const unsigned char*, size_t) override { return true; }
};

// Passes on the first `left` bytes, then refuses.
class LimitedSink : public ByteSink {
 public:
  LimitedSink(ByteSink* to, uint64_t left) : to_(to), left_(left) {}
  bool put(const unsigned char* p, size_t n) override {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (take && !to_->put(p, take)) return false;
    left_ -= take;
    return take == n;
  }
  uint64_t left() const { return left_; }

 private:
  ByteSink* to_;
  uint64_t left_;
};

}  // namespace

bool keepsRules(const unsigned char* data, size_t len, const Segment& seg, const uint16_t* before, size_t n,
                uint64_t upTo) {
  MarkedInflater inf(data, len, false);
  inf.preset(before, n);
  if (!startSegment(inf, seg)) return false;
  upTo = std::min(upTo, seg.length);
  inf.limitOutput(upTo);
  const Progress p = inf.run(nullptr, true);
  return p.produced == upTo && p.stop != Stop::kSuspect && p.stop != Stop::kError;
}

bool replaySegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, ByteSink* sink,
                   const uint16_t* before, size_t n, uint64_t* known, uint16_t* last) {
  MarkedInflater inf(data, len, deflate64);
  if (before) inf.preset(before, n);
  if (!startSegment(inf, seg)) return false;
  NullSink none;
  LimitedSink limited(sink ? sink : &none, seg.length);
  inf.limitOutput(seg.length);
  const Progress p = inf.run(&limited, false);
  if (known) *known = p.known;
  if (last) inf.lastMarks(last, n);
  return limited.left() == 0 && p.produced == seg.length;
}

namespace {

// What the placement of a segment may look at and do: the rule's pairs it collects (from the
// segment's front, where copies from before it are), the comparisons it may make in all, the
// checks the gap it gives must have passed, the doubt it may leave (the odds, summed over
// every other gap, that the rule would have held there as well), and the bytes of output a
// bit of lost data is taken to hold at most (deflate's best is about 1032 a byte).
constexpr size_t kMaxPairs = size_t{1} << 16;
constexpr uint64_t kPlaceBudget = uint64_t{1} << 26;
constexpr uint64_t kMinChecks = 64;
constexpr double kMaxDoubt = 1e-6;
constexpr uint64_t kBytesPerLostBit = 130;
// Below this rate of breaks at wrong gaps (output of few distinct bytes) the rule tells
// little: such a segment is not placed.
constexpr double kMinBreakRate = 0.01;

// A pair of the rule as a check: its two marks, and the least distance before the segment that
// one of them copies from (a gap of at least that leaves the pair unknown).
struct RuleCheck {
  uint16_t a, b;
  uint32_t reach;
};

uint32_t copyDistance(uint16_t m) { return markKnown(m) ? UINT32_MAX : uint32_t{m} - kMarkCopy + 1; }

// The mark a copy from k bytes before the segment has at gap g, from the n marks of `before`.
uint16_t resolve(uint16_t m, uint64_t g, const uint16_t* before, size_t n) {
  if (markKnown(m)) return m;
  const uint64_t k = copyDistance(m);
  if (k <= g || k - g > n) return kMarkLost;  // in the gap, or before what is known
  return before[n - (k - g)];
}

}  // namespace

int64_t placeSegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, const uint16_t* before,
                     size_t n, uint64_t lostBits) {
  if (deflate64 || n == 0) return -1;  // Deflate64's encoders keep no such rule
  std::vector<RulePair> pairs;
  {
    MarkedInflater inf(data, len, deflate64);
    if (!startSegment(inf, seg)) return -1;
    inf.collectPairs(&pairs, kMaxPairs);
    inf.limitOutput(seg.length);
    inf.run(nullptr, false);
  }
  std::vector<RuleCheck> checks;
  for (const RulePair& p : pairs)
    if (p.at < seg.length)
      checks.push_back({p.afterSource, p.next, std::min(copyDistance(p.afterSource), copyDistance(p.next))});
  std::sort(checks.begin(), checks.end(), [](const RuleCheck& x, const RuleCheck& y) { return x.reach > y.reach; });
  if (checks.empty()) return -1;
  const uint64_t reach = std::min<uint64_t>(checks.front().reach, n);

  // Every gap the copies reach: the checks it passes up to its first break. The rate of breaks
  // (breaks over checks made, which counts a gap that never broke for all its checks) is what
  // a wrong gap shows.
  struct Clean {
    uint64_t gap, checks;
  };
  std::vector<Clean> clean;
  uint64_t broken = 0, made = 0, work = 0;
  for (uint64_t g = 0; g < reach; ++g) {
    uint64_t c = 0;
    bool breaks = false;
    for (const RuleCheck& x : checks) {
      if (x.reach <= g) break;
      if (++work > kPlaceBudget) return -1;
      const uint16_t a = resolve(x.a, g, before, n), b = resolve(x.b, g, before, n);
      if (!markKnown(a) || !markKnown(b)) continue;
      ++c;
      if (a == b) {
        breaks = true;
        break;
      }
    }
    made += c;
    if (breaks) ++broken;
    else clean.push_back({g, c});
  }
  if (clean.empty() || made == 0) return -1;
  const double rate = static_cast<double>(broken) / static_cast<double>(made);
  if (rate < kMinBreakRate) return -1;
  const Clean best = *std::max_element(clean.begin(), clean.end(), [](const Clean& x, const Clean& y) { return x.checks < y.checks; });
  // A gap that kept the rule with c checks is as likely as the best one times (1-rate)^(best-c);
  // gaps beyond the copies' reach had no check at all.
  const double keep = std::log1p(-rate);
  double doubt = 0;
  for (const Clean& c : clean)
    if (c.gap != best.gap) doubt += std::exp(keep * static_cast<double>(best.checks - c.checks));
  const double far = static_cast<double>(std::max<uint64_t>(lostBits * kBytesPerLostBit, reach) - reach);
  doubt += far * std::exp(keep * static_cast<double>(best.checks));
  return best.checks >= kMinChecks && doubt <= kMaxDoubt ? static_cast<int64_t>(best.gap) : -1;
}

}  // namespace resync
