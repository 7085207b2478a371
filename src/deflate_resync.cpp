// deflate_resync.cpp - the marked inflater, the search for a block after damage and the plan
// of the segments after it, for deflate and Deflate64. Written to be read rather than to be
// fast: it decodes only what damage left behind, and only once or twice.
#include "deflate_resync.h"

#include <algorithm>
#include <bit>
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

// The window is a ring of 64 KiB, enough for both formats. Each place holds a byte's value or
// kUnknown: the byte was copied, directly or through other copies, from before the decode began.
constexpr size_t kWindow = size_t{1} << 16;
constexpr uint16_t kUnknown = 0x100;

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
  uint16_t afterSource = kUnknown;
  int literalRun = 0;
  // Where the output stood at the start of each of the last kDistrusted symbols.
  uint64_t symbolStarts[kDistrusted] = {};
  uint64_t noted = 0;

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
    window[p.produced & (kWindow - 1)] = v;
    p.produced++;
    if (v != kUnknown) p.known++;
    if (!sink) return true;
    piece[pieceLen++] = static_cast<unsigned char>(v);  // an unknown byte goes out as 0
    return pieceLen < kPiece || flush();
  }
  uint16_t back(uint64_t dist) const {
    return dist > p.produced ? kUnknown : window[(p.produced - dist) & (kWindow - 1)];
  }
  // Whether a symbol whose first byte is `first` breaks the encoder's rule on matches.
  bool extendsMatch(uint16_t first) {
    bool bad = check && afterSource != kUnknown && first == afterSource;
    afterSource = kUnknown;
    return bad;
  }
  void noteSymbol() {
    p.symbols++;
    symbolStarts[noted++ % kDistrusted] = p.produced;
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
    if (!deflate64 && length < kLongestMatch) afterSource = back(distance);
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
    afterSource = kUnknown;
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
      int sym = symbol(litCode);
      if (sym < 0) return fail(sym == kNoInput ? Stop::kInputEnd : Stop::kError);
      noteSymbol();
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
  // literal/length and distance codes, run-length coded with it.
  bool dynamic() {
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
    return codes(lit, dist);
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
      case 2: return dynamic();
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
  s.p = Progress{};
  s.p.bit = s.p.blockStartBit = bit;
  s.afterSource = kUnknown;
  s.literalRun = 0;
  s.noted = 0;
}

Progress MarkedInflater::run(ByteSink* sink, bool checkEncoder, uint64_t maxBlocks, bool lengthOnly) {
  State& s = *s_;
  s.sink = sink;
  s.check = checkEncoder;
  s.lengthOnly = lengthOnly && !sink && !checkEncoder;
  s.pieceLen = 0;
  for (uint64_t blocks = 0;; ++blocks) {
    if (blocks == maxBlocks) {
      s.p.stop = Stop::kBlockLimit;
      break;
    }
    s.p.blockStartBit = s.pos;
    s.p.blockStartProduced = s.p.produced;
    s.p.blockStartKnown = s.p.known;
    bool last = false, strong = false;
    if (!s.block(&last, &strong)) {
      s.p.stop = s.why;
      if (s.why == Stop::kError) s.p.suspectProduced = s.trusted();
      break;
    }
    s.p.blocksEnded++;
    if (strong) s.p.strongBlocks++;
    // A flush ends a block, and the match before it may stop where the input given so far
    // did: the rule on matches holds only inside a block.
    s.afterSource = kUnknown;
    if (last) {
      s.p.stop = Stop::kFinalBlock;
      break;
    }
  }
  s.p.bit = s.pos;
  if (s.p.stop != Stop::kSinkFull && !s.flush()) s.p.stop = Stop::kSinkFull;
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

bool locateDamage(const unsigned char* data, size_t len, bool deflate64, Damage* d) {
  MarkedInflater inf(data, len, deflate64);
  inf.start(0, true);
  Progress p = inf.run(nullptr, !deflate64);
  d->rulesHold = !deflate64;
  if (p.stop == Stop::kSuspect && p.symbols < kRulesProven) {
    d->rulesHold = false;
    inf.start(0, true);
    p = inf.run(nullptr, false);
  }
  if (p.stop != Stop::kError && p.stop != Stop::kSuspect) return false;
  d->keep = p.suspectProduced;
  d->searchFrom = p.blockStartBit + 1;
  return true;
}

std::vector<Segment> planSegments(const unsigned char* data, size_t len, bool deflate64, uint64_t from,
                                  bool dataEndsHere, bool checkEncoder) {
  std::vector<Segment> segs;
  MarkedInflater inf(data, len, deflate64);
  const uint64_t total = uint64_t{len} * 8;
  checkEncoder = checkEncoder && !deflate64;
  uint64_t spent = 0;  // one budget for all the searches of the entry's data
  while (segs.size() < kMaxSegments && from < total) {
    int64_t b = searchBlockStart(data, len, deflate64, from, total, dataEndsHere, checkEncoder, &spent);
    if (b < 0) break;
    inf.start(static_cast<uint64_t>(b), false);
    Progress p = inf.run(nullptr, checkEncoder);
    Segment s;
    s.startBit = static_cast<uint64_t>(b);
    if (p.stop == Stop::kFinalBlock || p.stop == Stop::kInputEnd) {
      // The data ends here, whole or cut: everything decoded is kept.
      s.endBit = p.bit;
      s.length = p.produced;
      s.known = p.known;
      s.reachesEnd = p.stop == Stop::kFinalBlock;
      segs.push_back(s);
      break;
    }
    // Damage again: the blocks that ended before the one it shows in are kept, and the
    // search goes on from inside that block.
    s.endBit = p.blockStartBit;
    s.length = p.blockStartProduced;
    s.known = p.blockStartKnown;
    if (s.length > 0) segs.push_back(s);
    from = p.blockStartBit + 1;
  }
  return segs;
}

namespace {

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

bool replaySegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, ByteSink* sink) {
  MarkedInflater inf(data, len, deflate64);
  inf.start(seg.startBit, false);
  LimitedSink limited(sink, seg.length);
  inf.run(&limited, false);
  return limited.left() == 0;
}

}  // namespace resync
