// decode_deflate64.cpp - the decoder of method 9, Deflate64: inflate with a 64 KiB window,
// length code 285 carrying 16 extra bits and distance codes 30 and 31 in use. It owns the bit
// reader, the Huffman tables and the history; the buffers it reads and fills are the caller's.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "decoder.h"

namespace {

// Fixed by the Deflate64 format (deflate's, RFC 1951, with the changes named).
constexpr size_t kWindowBytes = size_t{1} << 16;  // how far back a distance may reach
constexpr unsigned kMaxCodeBits = 15;              // longest Huffman code
constexpr int kLitLenSymbols = 288;                // 286 and 287 have fixed codes but no meaning
constexpr int kMaxDynamicLitLen = 286;             // the most a dynamic header may declare
constexpr int kDistSymbols = 32;                   // deflate uses 30; Deflate64 all 32
constexpr int kCodeLenSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr uint8_t kCodeLenOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
// Codes 257..285; deflate's 285 means 258, Deflate64's takes 16 extra bits on a base of 3.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint16_t kDistBase[kDistSymbols] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[kDistSymbols] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                              7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Chosen here: the index bits of the first-level tables (longer codes go on to a second
// level), and table sizes that hold the worst case for those bits. A second-level table of k
// index bits needs at least k + 1 codes, so 288 codes make at most 48 second-level tables of
// 32 entries after a 10-bit root, and 32 codes at most 4 of 128 after an 8-bit root.
constexpr unsigned kLitRootBits = 10;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kCodeLenRootBits = 7;  // the longest code-length code: one level
constexpr size_t kLitTableSize = (size_t{1} << kLitRootBits) + 48 * 32;
constexpr size_t kDistTableSize = (size_t{1} << kDistRootBits) + 4 * 128;
constexpr size_t kCodeLenTableSize = size_t{1} << kCodeLenRootBits;

// Chosen here: decoded bytes go into the window first, past the 64 KiB of history, and are
// handed out from there (the caller may reuse its output at once); when this work room is
// used up, the last 64 KiB move to the front. 320 KiB in all, plus the slack for the whole
// words a match copy may write past its end.
constexpr size_t kWorkBytes = size_t{256} << 10;
constexpr size_t kCopyWord = 16;
constexpr size_t kSlackBytes = 2 * kCopyWord;
// The fast loop reads 8 bytes at a time, twice per symbol, and needs that many in hand.
constexpr size_t kFastInput = 16;

// Every way a stream is refused, in zlib's words. Deflate64 gives every five-bit distance
// code a meaning, so a distance code is invalid only where a sparse code leaves it unused;
// and of "too many" symbols only the literal/length count (up to 288) can be.
enum class Fault {
  kNone,
  kBlockType,
  kStoredLengths,
  kTooManySymbols,
  kCodeLengthsSet,
  kBitLengthRepeat,
  kMissingEndOfBlock,
  kLitLenSet,
  kDistSet,
  kLitLenCode,
  kDistCode,
  kDistTooFar,
};
constexpr const char* kFaultText[] = {
    "",
    "invalid block type",
    "invalid stored block lengths",
    "too many length or distance symbols",
    "invalid code lengths set",
    "invalid bit length repeat",
    "invalid code -- missing end-of-block",
    "invalid literal/lengths set",
    "invalid distances set",
    "invalid literal/length code",
    "invalid distance code",
    "invalid distance too far back",
};

// One entry of a decoding table, found by the next bits of the stream (first bit lowest):
// bits 0-3 the length of the code, 4-8 the extra bits after it (for a link, the index bits of
// the second-level table), 9-11 what it is, 16-31 its value (a literal byte, a length or
// distance base, a code length symbol, or where a second-level table starts).
using Entry = uint32_t;
enum Kind : uint32_t { kValue = 0, kLength = 1, kBlockEnd = 2, kLink = 3, kInvalid = 4 };

constexpr Entry makeEntry(Kind kind, uint32_t value, uint32_t extra) { return value << 16 | kind << 9 | extra << 4; }
constexpr unsigned codeBits(Entry e) { return e & 15; }
constexpr unsigned extraBits(Entry e) { return (e >> 4) & 31; }
constexpr Kind kindOf(Entry e) { return static_cast<Kind>((e >> 9) & 7); }
constexpr uint32_t valueOf(Entry e) { return e >> 16; }
constexpr uint64_t lowMask(unsigned n) { return (uint64_t{1} << n) - 1; }
// What a lookup gives where the code lengths leave a code unused (length 1: one bit read).
constexpr Entry kUnusedCode = makeEntry(kInvalid, 0, 0) | 1;

// What each symbol of the three alphabets means, without its code length.
constexpr auto kLitLenMeaning = [] {
  std::array<Entry, kLitLenSymbols> m{};
  for (int s = 0; s < kEndOfBlock; ++s) m[s] = makeEntry(kValue, s, 0);
  m[kEndOfBlock] = makeEntry(kBlockEnd, 0, 0);
  for (int s = kEndOfBlock + 1; s < kMaxDynamicLitLen; ++s)
    m[s] = makeEntry(kLength, kLengthBase[s - 257], kLengthExtra[s - 257]);
  m[286] = m[287] = makeEntry(kInvalid, 0, 0);
  return m;
}();
constexpr auto kDistMeaning = [] {
  std::array<Entry, kDistSymbols> m{};
  for (int s = 0; s < kDistSymbols; ++s) m[s] = makeEntry(kValue, kDistBase[s], kDistExtra[s]);
  return m;
}();
// Code length symbols: 0-15 a length, 16 repeats the previous 3-6 times, 17 and 18 give
// runs of zeros of 3-10 and 11-138.
constexpr auto kCodeLenMeaning = [] {
  std::array<Entry, kCodeLenSymbols> m{};
  for (int s = 0; s < kCodeLenSymbols; ++s) m[s] = makeEntry(kValue, s, 0);
  m[16] = makeEntry(kValue, 16, 2);
  m[17] = makeEntry(kValue, 17, 3);
  m[18] = makeEntry(kValue, 18, 7);
  return m;
}();

// What a table is built for: the meanings of its symbols, where it goes and how big that is,
// its first-level index bits, and whether a sparse code is accepted.
struct TableShape {
  const Entry* meaning;
  Entry* table;
  size_t capacity;
  unsigned rootBits;
  bool allowSparse;  // a lone one-bit code, or none at all, as zlib accepts them
};

// The index bits of the second-level table that starts with a code of `len` bits: as many
// as the codes still to place (counted by length in `left`) need to fill it, as zlib sizes it.
unsigned subtableBits(unsigned len, unsigned root, unsigned maxLen, const int* left) {
  unsigned bits = len - root;
  int room = 1 << bits;
  while (bits + root < maxLen) {
    room -= left[bits + root];
    if (room <= 0) break;
    ++bits;
    room <<= 1;
  }
  return bits;
}

// The first `len` bits of `code` in the order they are sent: Huffman codes go out first bit
// first from the top, while the tables are indexed by the stream's bits from the lowest.
uint32_t reverseBits(uint32_t code, unsigned len) {
  uint32_t rev = 0;
  for (unsigned i = 0; i < len; ++i, code >>= 1) rev = rev << 1 | (code & 1);
  return rev;
}

// Builds the decoding table of `n` code lengths (canonical Huffman codes, RFC 1951 3.2.2).
// Fails when the lengths over-subscribe the code space or leave part of it unused, except
// where the shape allows sparse codes: then the unused part decodes as kInvalid.
bool buildTable(const uint8_t* lens, int n, const TableShape& shape) {
  int count[kMaxCodeBits + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lens[s]];
  count[0] = 0;
  int unused = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    unused = (unused << 1) - count[len];
    if (unused < 0) return false;
  }
  unsigned maxLen = kMaxCodeBits;
  while (maxLen > 0 && count[maxLen] == 0) --maxLen;
  if (unused > 0 && !(shape.allowSparse && maxLen <= 1)) return false;

  // Symbols in canonical order: by code length, then by symbol.
  int start[kMaxCodeBits + 2] = {};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) start[len + 1] = start[len] + count[len];
  uint16_t order[kLitLenSymbols];
  for (int s = 0; s < n; ++s)
    if (lens[s]) order[start[lens[s]]++] = static_cast<uint16_t>(s);

  const unsigned root = shape.rootBits;
  std::fill(shape.table, shape.table + (size_t{1} << root), kUnusedCode);
  int left[kMaxCodeBits + 1];  // codes of each length not yet placed
  std::copy(count, count + kMaxCodeBits + 1, left);
  size_t next = size_t{1} << root;  // where the next second-level table goes
  size_t sub = 0;
  unsigned subBits = 0;
  uint32_t subPrefix = ~0u;
  uint32_t code = 0;
  const uint16_t* sym = order;
  for (unsigned len = 1; len <= maxLen; ++len, code <<= 1) {
    for (int k = 0; k < count[len]; ++k, ++code, ++sym) {
      const Entry e = shape.meaning[*sym] | len;
      const uint32_t rev = reverseBits(code, len);
      if (len <= root) {
        for (uint32_t i = rev; i < (1u << root); i += 1u << len) shape.table[i] = e;
      } else {
        if ((rev & lowMask(root)) != subPrefix) {
          subPrefix = rev & static_cast<uint32_t>(lowMask(root));
          subBits = subtableBits(len, root, maxLen, left);
          if (next + (size_t{1} << subBits) > shape.capacity) return false;
          sub = next;
          next += size_t{1} << subBits;
          shape.table[subPrefix] = makeEntry(kLink, static_cast<uint32_t>(sub), subBits) | root;
        }
        for (uint32_t i = rev >> root; i < (1u << subBits); i += 1u << (len - root)) shape.table[sub + i] = e;
      }
      --left[len];
    }
  }
  return true;
}

// Copies a match of `len` bytes from `dist` bytes back. The source may overlap the
// destination (dist < len: the last dist bytes repeat). May write up to kCopyWord - 1 bytes
// past the end, which the window's slack takes.
inline void copyMatch(uint8_t* dst, size_t dist, size_t len) {
  const uint8_t* src = dst - dist;
  uint8_t* const end = dst + len;
  if (dist >= kCopyWord) {
    if (dist >= len && len > 4 * kCopyWord) {
      std::memcpy(dst, src, len);
      return;
    }
    do {
      std::memcpy(dst, src, kCopyWord);
      dst += kCopyWord;
      src += kCopyWord;
    } while (dst < end);
    return;
  }
  if (dist == 1) {
    std::memset(dst, *src, len);
    return;
  }
  // A short period: lay the pattern down whole, doubling the period, until words fit it.
  while (static_cast<size_t>(dst - src) < 8 && dst < end) {
    const size_t n = std::min(static_cast<size_t>(dst - src), static_cast<size_t>(end - dst));
    std::memcpy(dst, src, n);
    dst += n;
  }
  while (dst < end) {
    std::memcpy(dst, src, 8);
    dst += 8;
    src += 8;
  }
}

inline uint64_t load64le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The bit buffer: the stream's next bits, first bit lowest, `count` of them held. Outside
// the fast loop the bits above `count` are zero.
struct Bits {
  uint64_t buf = 0;
  unsigned count = 0;

  void take(unsigned n) {
    buf >>= n;
    count -= n;
  }
  Entry lookup(const Entry* table, unsigned root) const {
    const Entry e = table[buf & lowMask(root)];
    if (kindOf(e) != kLink) return e;
    return table[valueOf(e) + ((buf >> root) & lowMask(extraBits(e)))];
  }
  // The entry's value plus the extra bits after its code (a length, a distance, a repeat).
  uint32_t valueWithExtra(Entry e) const {
    return valueOf(e) + static_cast<uint32_t>((buf >> codeBits(e)) & lowMask(extraBits(e)));
  }
  void takeCode(Entry e) { take(codeBits(e) + extraBits(e)); }
};

// The decoder works through the stream in stages; each stage reads only whole units (a
// block header, a pair of stored lengths, one code with its extra bits) and, when the input
// runs out inside one, returns and resumes it on the next call. Input bytes are pulled into
// the bit buffer one at a time and only as far as the unit needs, so that between units the
// buffer holds fewer than 8 bits and the end of the stream is known to the byte.
enum class Stage {
  kBlockHeader,
  kStoredLengths,
  kStored,
  kTableSizes,
  kCodeLenLens,
  kCodeLens,
  kSymbols,
  kDistance,
  kDone,
  kFailed,
};

// Why a stage returned: it needs more input, or more room, or the stage changed (the
// stream may have ended or failed).
enum class Stop { kNextStage, kNeedInput, kRoomFull };

class Deflate64Decoder final : public Decoder {
 public:
  Deflate64Decoder() : window_(new (std::nothrow) uint8_t[kWindowBytes + kWorkBytes + kSlackBytes]) {
    pos_ = window_.get();
  }
  bool ready() const { return window_ != nullptr; }
  DecodeResult decode(DecodeIo& io) override;
  const char* message() const override { return kFaultText[static_cast<int>(fault_)]; }

 private:
  Stop run(DecodeIo& io, uint8_t* limit);
  Stop readBlockHeader(DecodeIo& io);
  Stop readStoredLengths(DecodeIo& io);
  Stop copyStored(DecodeIo& io, uint8_t* limit);
  Stop readTableSizes(DecodeIo& io);
  Stop readCodeLenLens(DecodeIo& io);
  Stop readCodeLens(DecodeIo& io);
  Stop buildDynamicTables();
  Stop decodeSymbols(DecodeIo& io, uint8_t* limit);
  Stop decodeDistance(DecodeIo& io);
  void decodeFast(DecodeIo& io, uint8_t* limit);
  uint8_t* copyUpTo(uint8_t* out, uint8_t* limit, uint32_t length, uint32_t dist);
  void loadFixedTables();
  Stop endBlock();
  Stop fail(Fault f) {
    fault_ = f;
    stage_ = Stage::kFailed;
    return Stop::kNextStage;
  }

  bool pull(DecodeIo& io) {
    if (io.avail_in == 0) return false;
    bits_.buf |= uint64_t{*io.next_in++} << bits_.count;
    --io.avail_in;
    bits_.count += 8;
    return true;
  }
  bool need(DecodeIo& io, unsigned n) {
    while (bits_.count < n)
      if (!pull(io)) return false;
    return true;
  }
  // The entry of the next code once the bits for it and its extra bits are held. Bits not
  // yet read look like zeros, which can only lead to an entry longer than the bits held, so
  // an entry is settled once it fits.
  bool nextCode(DecodeIo& io, const Entry* table, unsigned root, Entry& e) {
    for (;;) {
      e = bits_.lookup(table, root);
      if (codeBits(e) + extraBits(e) <= bits_.count) return true;
      if (!pull(io)) return false;
    }
  }
  // Everything before pos_ is history: before the window first slides, all output so far;
  // after, a whole 64 KiB.
  bool reaches(const uint8_t* at, uint32_t dist) const { return dist <= static_cast<size_t>(at - windowStart()); }
  uint8_t* windowStart() const { return window_.get(); }
  uint8_t* windowEnd() const { return window_.get() + kWindowBytes + kWorkBytes; }

  std::unique_ptr<uint8_t[]> window_;
  uint8_t* pos_;  // where the next decoded byte goes
  Bits bits_;
  Stage stage_ = Stage::kBlockHeader;
  Fault fault_ = Fault::kNone;
  bool finalBlock_ = false;
  bool fixedLoaded_ = false;  // the tables hold the fixed codes
  uint32_t storedLeft_ = 0;
  uint32_t matchLength_ = 0;  // decoded, its distance still to come
  uint32_t copyLeft_ = 0;     // of the match being copied, when the room ran out
  uint32_t copyDist_ = 0;
  int litLenCount_ = 0, distCount_ = 0, codeLenCount_ = 0, have_ = 0;
  uint8_t codeLenLens_[kCodeLenSymbols] = {};
  uint8_t lens_[kMaxDynamicLitLen + kDistSymbols] = {};
  Entry litTable_[kLitTableSize];
  Entry distTable_[kDistTableSize];
  Entry codeLenTable_[kCodeLenTableSize];
};

DecodeResult Deflate64Decoder::decode(DecodeIo& io) {
  for (;;) {
    if (stage_ == Stage::kFailed) return DecodeResult::kError;
    if (stage_ == Stage::kDone) return DecodeResult::kEnd;
    if (pos_ == windowEnd()) {
      std::memcpy(windowStart(), pos_ - kWindowBytes, kWindowBytes);
      pos_ = windowStart() + kWindowBytes;
    }
    uint8_t* const start = pos_;
    Stop stop = run(io, pos_ + std::min(io.avail_out, static_cast<size_t>(windowEnd() - pos_)));
    if (const size_t n = pos_ - start; n > 0) {
      std::memcpy(io.next_out, start, n);
      io.next_out += n;
      io.avail_out -= n;
    }
    if (stop == Stop::kNeedInput) return DecodeResult::kOk;
    if (stop == Stop::kRoomFull && io.avail_out == 0) return DecodeResult::kOk;
    // Otherwise the window's work room is used up, or the stream ended or failed.
  }
}

// Runs the stages until one needs more input, or more room than `limit` leaves.
Stop Deflate64Decoder::run(DecodeIo& io, uint8_t* limit) {
  for (;;) {
    Stop stop = Stop::kNextStage;
    switch (stage_) {
      case Stage::kBlockHeader: stop = readBlockHeader(io); break;
      case Stage::kStoredLengths: stop = readStoredLengths(io); break;
      case Stage::kStored: stop = copyStored(io, limit); break;
      case Stage::kTableSizes: stop = readTableSizes(io); break;
      case Stage::kCodeLenLens: stop = readCodeLenLens(io); break;
      case Stage::kCodeLens: stop = readCodeLens(io); break;
      case Stage::kSymbols: stop = decodeSymbols(io, limit); break;
      case Stage::kDistance: stop = decodeDistance(io); break;
      case Stage::kDone:
      case Stage::kFailed: return Stop::kNextStage;
    }
    if (stop != Stop::kNextStage) return stop;
  }
}

// A block opens with 3 bits: the final-block flag, then the type (stored, fixed, dynamic).
Stop Deflate64Decoder::readBlockHeader(DecodeIo& io) {
  if (!need(io, 3)) return Stop::kNeedInput;
  finalBlock_ = bits_.buf & 1;
  const unsigned type = (bits_.buf >> 1) & 3;
  bits_.take(3);
  switch (type) {
    case 0: stage_ = Stage::kStoredLengths; break;
    case 1:
      loadFixedTables();
      stage_ = Stage::kSymbols;
      break;
    case 2: stage_ = Stage::kTableSizes; break;
    default: return fail(Fault::kBlockType);
  }
  return Stop::kNextStage;
}

// A stored block: the rest of the byte is padding, then LEN and its complement NLEN, 16 bits
// each, then LEN bytes as they are.
Stop Deflate64Decoder::readStoredLengths(DecodeIo& io) {
  bits_.take(bits_.count & 7);
  if (!need(io, 32)) return Stop::kNeedInput;
  const uint32_t len = bits_.buf & 0xffff;
  const uint32_t nlen = (bits_.buf >> 16) & 0xffff;
  bits_.take(32);
  if (len != (~nlen & 0xffff)) return fail(Fault::kStoredLengths);
  storedLeft_ = len;
  stage_ = Stage::kStored;
  return Stop::kNextStage;
}

// The bit buffer is empty here (the lengths ended on a byte boundary): bytes come from the input.
Stop Deflate64Decoder::copyStored(DecodeIo& io, uint8_t* limit) {
  while (storedLeft_ > 0) {
    if (io.avail_in == 0) return Stop::kNeedInput;
    if (pos_ == limit) return Stop::kRoomFull;
    const size_t n = std::min({static_cast<size_t>(storedLeft_), io.avail_in, static_cast<size_t>(limit - pos_)});
    std::memcpy(pos_, io.next_in, n);
    pos_ += n;
    io.next_in += n;
    io.avail_in -= n;
    storedLeft_ -= static_cast<uint32_t>(n);
  }
  return endBlock();
}

Stop Deflate64Decoder::endBlock() {
  if (finalBlock_) {
    // The bits left over are the final byte's padding; the stream ends with that byte.
    bits_ = Bits{};
    stage_ = Stage::kDone;
  } else {
    stage_ = Stage::kBlockHeader;
  }
  return Stop::kNextStage;
}

// The fixed codes of RFC 1951 3.2.6, with Deflate64's meanings: 286 and 287 decode as
// invalid, and all 32 five-bit distance codes are in use.
void Deflate64Decoder::loadFixedTables() {
  if (fixedLoaded_) return;
  uint8_t lens[kLitLenSymbols];
  std::fill(lens, lens + 144, 8);
  std::fill(lens + 144, lens + 256, 9);
  std::fill(lens + 256, lens + 280, 7);
  std::fill(lens + 280, lens + kLitLenSymbols, 8);
  buildTable(lens, kLitLenSymbols, {kLitLenMeaning.data(), litTable_, kLitTableSize, kLitRootBits, false});
  std::fill(lens, lens + kDistSymbols, 5);
  buildTable(lens, kDistSymbols, {kDistMeaning.data(), distTable_, kDistTableSize, kDistRootBits, false});
  fixedLoaded_ = true;
}

// A dynamic block's header: HLIT (5 bits, 257 + n literal/length codes), HDIST (5 bits,
// 1 + n distance codes), HCLEN (4 bits, 4 + n code length codes).
Stop Deflate64Decoder::readTableSizes(DecodeIo& io) {
  if (!need(io, 14)) return Stop::kNeedInput;
  litLenCount_ = 257 + static_cast<int>(bits_.buf & 31);
  distCount_ = 1 + static_cast<int>((bits_.buf >> 5) & 31);
  codeLenCount_ = 4 + static_cast<int>((bits_.buf >> 10) & 15);
  bits_.take(14);
  if (litLenCount_ > kMaxDynamicLitLen) return fail(Fault::kTooManySymbols);
  std::fill(std::begin(codeLenLens_), std::end(codeLenLens_), 0);
  have_ = 0;
  stage_ = Stage::kCodeLenLens;
  return Stop::kNextStage;
}

// The lengths of the code length codes, 3 bits each, in the order kCodeLenOrder.
Stop Deflate64Decoder::readCodeLenLens(DecodeIo& io) {
  for (; have_ < codeLenCount_; ++have_) {
    if (!need(io, 3)) return Stop::kNeedInput;
    codeLenLens_[kCodeLenOrder[have_]] = bits_.buf & 7;
    bits_.take(3);
  }
  if (!buildTable(codeLenLens_, kCodeLenSymbols,
                  {kCodeLenMeaning.data(), codeLenTable_, kCodeLenTableSize, kCodeLenRootBits, false}))
    return fail(Fault::kCodeLengthsSet);
  have_ = 0;
  stage_ = Stage::kCodeLens;
  return Stop::kNextStage;
}

// The code lengths of both alphabets as one sequence, in the code length code; a repeat
// may run from the literal/length lengths into the distance lengths.
Stop Deflate64Decoder::readCodeLens(DecodeIo& io) {
  const int total = litLenCount_ + distCount_;
  while (have_ < total) {
    Entry e;
    if (!nextCode(io, codeLenTable_, kCodeLenRootBits, e)) return Stop::kNeedInput;
    const uint32_t sym = valueOf(e);
    const int extra = static_cast<int>(bits_.valueWithExtra(e) - sym);
    bits_.takeCode(e);
    if (sym < 16) {
      lens_[have_++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t fill = 0;
    const int repeat = (sym == 18 ? 11 : 3) + extra;
    if (sym == 16) {
      if (have_ == 0) return fail(Fault::kBitLengthRepeat);
      fill = lens_[have_ - 1];
    }
    if (repeat > total - have_) return fail(Fault::kBitLengthRepeat);
    std::fill(lens_ + have_, lens_ + have_ + repeat, fill);
    have_ += repeat;
  }
  return buildDynamicTables();
}

Stop Deflate64Decoder::buildDynamicTables() {
  if (lens_[kEndOfBlock] == 0) return fail(Fault::kMissingEndOfBlock);
  fixedLoaded_ = false;
  if (!buildTable(lens_, litLenCount_, {kLitLenMeaning.data(), litTable_, kLitTableSize, kLitRootBits, true}))
    return fail(Fault::kLitLenSet);
  if (!buildTable(lens_ + litLenCount_, distCount_,
                  {kDistMeaning.data(), distTable_, kDistTableSize, kDistRootBits, true}))
    return fail(Fault::kDistSet);
  stage_ = Stage::kSymbols;
  return Stop::kNextStage;
}

// Literals, lengths and the end of the block, one code at a time, or many at once in the
// fast loop when the input holds enough bytes; a match cut short by the room is finished first.
Stop Deflate64Decoder::decodeSymbols(DecodeIo& io, uint8_t* limit) {
  for (;;) {
    if (copyLeft_ > 0) {
      pos_ = copyUpTo(pos_, limit, copyLeft_, copyDist_);
      if (copyLeft_ > 0) return Stop::kRoomFull;
    }
    if (io.avail_in >= kFastInput && pos_ < limit) {
      decodeFast(io, limit);
      if (stage_ != Stage::kSymbols) return Stop::kNextStage;
      continue;
    }
    Entry e;
    if (!nextCode(io, litTable_, kLitRootBits, e)) return Stop::kNeedInput;
    switch (kindOf(e)) {
      case kValue:
        if (pos_ == limit) return Stop::kRoomFull;
        *pos_++ = static_cast<uint8_t>(valueOf(e));
        bits_.takeCode(e);
        break;
      case kLength:
        matchLength_ = bits_.valueWithExtra(e);
        bits_.takeCode(e);
        stage_ = Stage::kDistance;
        return Stop::kNextStage;
      case kBlockEnd:
        bits_.takeCode(e);
        return endBlock();
      default: return fail(Fault::kLitLenCode);
    }
  }
}

// The distance of the match whose length was just decoded; the copy is left to decodeSymbols.
Stop Deflate64Decoder::decodeDistance(DecodeIo& io) {
  Entry e;
  if (!nextCode(io, distTable_, kDistRootBits, e)) return Stop::kNeedInput;
  if (kindOf(e) != kValue) return fail(Fault::kDistCode);
  const uint32_t dist = bits_.valueWithExtra(e);
  bits_.takeCode(e);
  if (!reaches(pos_, dist)) return fail(Fault::kDistTooFar);
  copyLeft_ = matchLength_;
  copyDist_ = dist;
  stage_ = Stage::kSymbols;
  return Stop::kNextStage;
}

// Copies as much of a match as the room up to `limit` takes; what is left of it waits in
// copyLeft_ for more room.
uint8_t* Deflate64Decoder::copyUpTo(uint8_t* out, uint8_t* limit, uint32_t length, uint32_t dist) {
  const uint32_t n = std::min(length, static_cast<uint32_t>(limit - out));
  if (n > 0) copyMatch(out, dist, n);
  copyLeft_ = length - n;
  copyDist_ = dist;
  return out + n;
}

// The inner loop: refills the bit buffer 8 bytes at a time (the bits above the count are
// then the stream's next bits rather than zeros) and decodes until the input runs low, the
// room ends, the block ends or damage is found. The whole bytes it read ahead go back.
void Deflate64Decoder::decodeFast(DecodeIo& io, uint8_t* const limit) {
  const uint8_t* in = io.next_in;
  const uint8_t* const inLast = io.next_in + io.avail_in - kFastInput;
  uint8_t* out = pos_;
  Bits b = bits_;
  const auto refill = [&] {
    b.buf |= load64le(in) << b.count;
    in += (63 - b.count) >> 3;
    b.count |= 56;
  };
  bool blockEnded = false;
  while (in <= inLast && out < limit) {
    refill();
    Entry e = b.lookup(litTable_, kLitRootBits);
    if (kindOf(e) == kValue) {
      *out++ = static_cast<uint8_t>(valueOf(e));
      b.take(codeBits(e));
      continue;
    }
    if (kindOf(e) != kLength) {
      if (kindOf(e) == kBlockEnd) {
        b.take(codeBits(e));
        blockEnded = true;
      } else {
        fail(Fault::kLitLenCode);
      }
      break;
    }
    const uint32_t length = b.valueWithExtra(e);
    b.takeCode(e);
    refill();
    e = b.lookup(distTable_, kDistRootBits);
    if (kindOf(e) != kValue) {
      fail(Fault::kDistCode);
      break;
    }
    const uint32_t dist = b.valueWithExtra(e);
    b.takeCode(e);
    if (!reaches(out, dist)) {
      fail(Fault::kDistTooFar);
      break;
    }
    out = copyUpTo(out, limit, length, dist);
  }
  in -= b.count >> 3;
  b.count &= 7;
  b.buf &= lowMask(b.count);
  bits_ = b;
  io.avail_in -= in - io.next_in;
  io.next_in = in;
  pos_ = out;
  if (blockEnded) endBlock();
}

}  // namespace

std::unique_ptr<Decoder> makeDeflate64Decoder(const DecoderParams&) {
  std::unique_ptr<Deflate64Decoder> d(new (std::nothrow) Deflate64Decoder);
  if (!d || !d->ready()) return nullptr;
  return d;
}
