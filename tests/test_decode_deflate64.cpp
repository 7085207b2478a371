// test_decode_deflate64.cpp - the Deflate64 decoder through its factory: streams from a small
// Deflate64 writer of the tests' own, from zlib (deflate that never codes length 258 is also
// Deflate64) and from 7-Zip, fed in pieces of every size; hand-made damage for each refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "decoder.h"
#include "deflate_resync.h"
#include "harness.h"
#include "zip_builder.h"

namespace zt {
namespace {

// ---------------------------------------------------------------------------------------
// A Deflate64 writer: stored, fixed and dynamic blocks over literal and match tokens.

class BitWriter {
 public:
  // `n` bits of `value`, lowest first, as deflate packs everything but Huffman codes.
  void put(uint32_t value, unsigned n) {
    acc_ |= uint64_t{value} << fill_;
    fill_ += n;
    for (; fill_ >= 8; fill_ -= 8, acc_ >>= 8) out_ += static_cast<char>(acc_ & 0xff);
  }
  // A Huffman code goes out from its top bit.
  void putCode(uint32_t code, unsigned len) {
    while (len-- > 0) put((code >> len) & 1, 1);
  }
  void align() {
    if (fill_ > 0) put(0, 8 - fill_);
  }
  std::string bytes() {
    align();
    return out_;
  }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

// Canonical codes for code lengths (RFC 1951 3.2.2).
struct Code {
  std::vector<uint8_t> lens;
  std::vector<uint32_t> codes;
};

Code canonical(const std::vector<uint8_t>& lens) {
  Code c{lens, std::vector<uint32_t>(lens.size())};
  uint32_t code = 0;
  for (unsigned len = 1; len <= 15; ++len, code <<= 1)
    for (size_t s = 0; s < lens.size(); ++s)
      if (lens[s] == len) c.codes[s] = code++;
  return c;
}

void putSymbol(BitWriter& w, const Code& c, int sym) { w.putCode(c.codes.at(sym), c.lens.at(sym)); }

// The length and distance codes, derived here from the format's rule (each pair of codes
// doubles the span) rather than copied from a table: 257..284 cover 3..258, 285 takes 16 extra
// bits on a base of 3; distance codes 0..31 cover 1..65536.
struct Coded {
  int sym;
  unsigned extraBits;
  uint32_t extra;
};

Coded lengthCode(uint32_t len, bool via285) {
  if (via285 || len > 258) return {285, 16, len - 3};
  uint32_t base = 3;
  for (int i = 0; i < 28; ++i) {
    const unsigned extra = i < 8 ? 0 : (i - 4) / 4;
    if (len < base + (1u << extra)) return {257 + i, extra, len - base};
    base += 1u << extra;
  }
  return {284, 5, len - 227};  // 258: the top of code 284's span
}

Coded distCode(uint32_t dist) {
  uint32_t base = 1;
  for (int i = 0; i < 32; ++i) {
    const unsigned extra = i < 4 ? 0 : i / 2 - 1;
    if (dist < base + (1u << extra)) return {i, extra, dist - base};
    base += 1u << extra;
  }
  ADD_FAILURE() << "distance " << dist;
  return {0, 0, 0};
}

// A literal (length 0) or a match; `via285` codes a short match with code 285.
struct Token {
  uint32_t length = 0;
  uint32_t dist = 0;
  uint8_t literal = 0;
  bool via285 = false;
};

Token lit(char c) { return {0, 0, static_cast<uint8_t>(c)}; }
Token match(uint32_t length, uint32_t dist, bool via285 = false) { return {length, dist, 0, via285}; }

// What tokens decode to, byte by byte.
std::string expand(const std::vector<Token>& tokens, std::string out = "") {
  for (const Token& t : tokens) {
    if (t.length == 0) out += static_cast<char>(t.literal);
    for (uint32_t i = 0; i < t.length; ++i) out += out[out.size() - t.dist];
  }
  return out;
}

void putTokens(BitWriter& w, const Code& litLen, const Code& dist, const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.length == 0) {
      putSymbol(w, litLen, t.literal);
      continue;
    }
    const Coded l = lengthCode(t.length, t.via285), d = distCode(t.dist);
    putSymbol(w, litLen, l.sym);
    w.put(l.extra, l.extraBits);
    putSymbol(w, dist, d.sym);
    w.put(d.extra, d.extraBits);
  }
  putSymbol(w, litLen, 256);
}

const Code& fixedLitLen() {
  static const Code c = [] {
    std::vector<uint8_t> lens(288, 8);
    std::fill(lens.begin() + 144, lens.begin() + 256, 9);
    std::fill(lens.begin() + 256, lens.begin() + 280, 7);
    return canonical(lens);
  }();
  return c;
}
const Code& fixedDist() {
  static const Code c = canonical(std::vector<uint8_t>(32, 5));
  return c;
}

void putFixedBlock(BitWriter& w, const std::vector<Token>& tokens, bool final) {
  w.put(final, 1);
  w.put(1, 2);
  putTokens(w, fixedLitLen(), fixedDist(), tokens);
}

void putStoredBlock(BitWriter& w, const std::string& bytes, bool final) {
  w.put(final, 1);
  w.put(0, 2);
  w.align();
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  w.put(len, 16);
  w.put(~len & 0xffff, 16);
  for (char c : bytes) w.put(static_cast<uint8_t>(c), 8);
}

// Huffman code lengths for symbol counts, none longer than `limit`: counts are flattened
// until the tree is shallow enough. Unused symbols get length 0.
std::vector<uint8_t> huffmanLengths(std::vector<uint64_t> freq, unsigned limit) {
  for (;;) {
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    std::vector<int> parent(2 * freq.size(), -1);
    for (size_t s = 0; s < freq.size(); ++s)
      if (freq[s]) heap.push({freq[s], static_cast<int>(s)});
    int next = static_cast<int>(freq.size());
    while (heap.size() > 1) {
      const Node a = heap.top();
      heap.pop();
      const Node b = heap.top();
      heap.pop();
      parent[a.second] = parent[b.second] = next;
      heap.push({a.first + b.first, next++});
    }
    std::vector<uint8_t> lens(freq.size());
    unsigned deepest = 0;
    for (size_t s = 0; s < freq.size(); ++s) {
      if (!freq[s]) continue;
      unsigned depth = 0;
      for (int n = static_cast<int>(s); parent[n] >= 0; n = parent[n]) ++depth;
      lens[s] = static_cast<uint8_t>(depth);
      deepest = std::max(deepest, depth);
    }
    if (deepest <= limit) return lens;
    for (auto& f : freq)
      if (f) f = (f + 1) / 2;
  }
}

// A code length symbol with its extra bits.
struct LenSym {
  int sym;
  uint32_t extra = 0;
};

// The dynamic block header given everything, right or wrong: the sizes, the code length
// code's lengths, and the code length symbols as they are to be sent.
void putDynamicHeader(BitWriter& w, bool final, int nlen, int ndist, const std::vector<uint8_t>& codeLenLens,
                      const std::vector<LenSym>& syms) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int ncode = 19;
  while (ncode > 4 && codeLenLens[order[ncode - 1]] == 0) --ncode;
  w.put(final, 1);
  w.put(2, 2);
  w.put(nlen - 257, 5);
  w.put(ndist - 1, 5);
  w.put(ncode - 4, 4);
  for (int i = 0; i < ncode; ++i) w.put(codeLenLens[order[i]], 3);
  const Code c = canonical(codeLenLens);
  for (const LenSym& s : syms) {
    putSymbol(w, c, s.sym);
    if (s.sym >= 16) w.put(s.extra, s.sym == 16 ? 2 : s.sym == 17 ? 3 : 7);
  }
}

// The code lengths as code length symbols, runs shortened with 16, 17 and 18.
std::vector<LenSym> runLengths(const std::vector<uint8_t>& lens) {
  std::vector<LenSym> out;
  for (size_t i = 0; i < lens.size();) {
    size_t run = 1;
    while (i + run < lens.size() && lens[i + run] == lens[i]) ++run;
    if (lens[i] == 0 && run >= 3) {
      const size_t n = std::min<size_t>(run, 138);
      out.push_back(n >= 11 ? LenSym{18, static_cast<uint32_t>(n - 11)} : LenSym{17, static_cast<uint32_t>(n - 3)});
      i += n;
      continue;
    }
    out.push_back({lens[i]});
    ++i;
    for (--run; run >= 3;) {
      const size_t n = std::min<size_t>(run, 6);
      out.push_back({16, static_cast<uint32_t>(n - 3)});
      run -= n;
      i += n;
    }
  }
  return out;
}

// A dynamic block with codes fitted to its tokens.
void putDynamicBlock(BitWriter& w, const std::vector<Token>& tokens, bool final) {
  std::vector<uint64_t> litFreq(286), distFreq(32);
  for (const Token& t : tokens) {
    if (t.length == 0) {
      ++litFreq[t.literal];
    } else {
      ++litFreq[lengthCode(t.length, t.via285).sym];
      ++distFreq[distCode(t.dist).sym];
    }
  }
  ++litFreq[256];
  if (std::count_if(litFreq.begin(), litFreq.end(), [](uint64_t f) { return f > 0; }) < 2) ++litFreq[0];
  if (std::count_if(distFreq.begin(), distFreq.end(), [](uint64_t f) { return f > 0; }) < 2) ++distFreq[0], ++distFreq[1];
  std::vector<uint8_t> litLens = huffmanLengths(litFreq, 15), distLens = huffmanLengths(distFreq, 15);
  while (litLens.size() > 257 && litLens.back() == 0) litLens.pop_back();
  while (distLens.size() > 1 && distLens.back() == 0) distLens.pop_back();
  std::vector<uint8_t> all = litLens;
  all.insert(all.end(), distLens.begin(), distLens.end());
  const std::vector<LenSym> syms = runLengths(all);
  std::vector<uint64_t> symFreq(19);
  for (const LenSym& s : syms) ++symFreq[s.sym];
  if (std::count_if(symFreq.begin(), symFreq.end(), [](uint64_t f) { return f > 0; }) < 2) ++symFreq[0], ++symFreq[1];
  putDynamicHeader(w, final, static_cast<int>(litLens.size()), static_cast<int>(distLens.size()),
                   huffmanLengths(symFreq, 7), syms);
  putTokens(w, canonical(litLens), canonical(distLens), tokens);
}

enum class Block { kStored, kFixed, kDynamic };

// Tokens for data[from, to) from a greedy search over everything before: matches reach up
// to 65536 bytes back and run up to 65538 bytes, the Deflate64 limits.
class Matcher {
 public:
  explicit Matcher(const std::string& data) : d_(data), head_(size_t{1} << 16, -1) {}
  std::vector<Token> tokens(size_t from, size_t to) {
    std::vector<Token> out;
    for (size_t p = from; p < to;) {
      const int64_t cand = candidate(p);
      size_t len = 0;
      if (cand >= 0 && p - cand <= 65536)
        while (len < 65538 && p + len < to && d_[cand + len] == d_[p + len]) ++len;
      if (len < 3) len = 1;
      out.push_back(len >= 3 ? match(static_cast<uint32_t>(len), static_cast<uint32_t>(p - cand)) : lit(d_[p]));
      for (size_t end = p + len; p < end; ++p) insert(p);
    }
    return out;
  }
  void skip(size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) insert(p);
  }

 private:
  size_t hash(size_t p) const {
    const uint32_t v = static_cast<uint8_t>(d_[p]) | static_cast<uint8_t>(d_[p + 1]) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(d_[p + 2])) << 16;
    return (v * 2654435761u) >> 16;
  }
  int64_t candidate(size_t p) const { return p + 3 <= d_.size() ? head_[hash(p)] : -1; }
  void insert(size_t p) {
    if (p + 3 <= d_.size()) head_[hash(p)] = static_cast<int64_t>(p);
  }
  const std::string& d_;
  std::vector<int64_t> head_;
};

// `data` in blocks of `blockBytes`, their kinds taken in turn from `kinds`.
std::string deflate64(const std::string& data, const std::vector<Block>& kinds, size_t blockBytes) {
  BitWriter w;
  Matcher m(data);
  size_t i = 0;
  for (size_t from = 0;; from += blockBytes, ++i) {
    const size_t to = std::min(data.size(), from + blockBytes);
    const bool final = to == data.size();
    switch (kinds[i % kinds.size()]) {
      case Block::kStored: {
        m.skip(from, to);
        for (size_t p = from; p < to || (p == from && final); p += 65535) {
          const size_t end = std::min(to, p + 65535);
          putStoredBlock(w, data.substr(p, end - p), final && end == to);
        }
        break;
      }
      case Block::kFixed: putFixedBlock(w, m.tokens(from, to), final); break;
      case Block::kDynamic: putDynamicBlock(w, m.tokens(from, to), final); break;
    }
    if (final) break;
  }
  return w.bytes();
}

std::string fixedStream(const std::vector<Token>& tokens) {
  BitWriter w;
  putFixedBlock(w, tokens, true);
  return w.bytes();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------
// Decoding in pieces.

// How the caller hands out input and room: piece sizes, taken in turn.
struct Split {
  const char* name;
  std::vector<size_t> in, out;
};

constexpr size_t kBig = size_t{32} << 20;  // the largest pieces the tool hands out
const Split kWhole{"whole", {kBig}, {kBig}};
const Split kByteIn{"byte-in", {1}, {kBig}};
const Split kByteOut{"byte-out", {kBig}, {1}};
const Split kBytes{"bytes", {1}, {1}};
const Split kOdd{"odd", {3, 1, 17, 4101, 65537, 2}, {7, 1, 65535, 300001, 2, 131073}};
const Split kOnePiece{"one piece", {kBig}, {1 << 20}};  // for the sweeps: lighter on the allocator

struct Decoded {
  DecodeResult result = DecodeResult::kOk;
  std::string out;
  size_t taken = 0;  // where next_in stood at the end
  std::string message;
};

std::string resultName(DecodeResult r) {
  return r == DecodeResult::kOk ? "kOk" : r == DecodeResult::kEnd ? "kEnd" : "kError";
}

// Decodes `stream` in the split's pieces until it ends, fails or wants more input than
// there is. A piece of input is offered until it is taken, what is left of it on each call;
// bytes taken and bytes handed out are overwritten at once, so that a decoder that kept
// pointing at them would go wrong. The contract is checked on the way.
Decoded decodeInPieces(const std::string& stream, const Split& split) {
  std::unique_ptr<Decoder> dec = makeDeflate64Decoder(DecoderParams{kMethodDeflate64});
  Decoded run;
  if (!dec) {
    ADD_FAILURE() << "no decoder";
    return run;
  }
  const size_t inMax = std::min(*std::max_element(split.in.begin(), split.in.end()), stream.size() + 1);
  const size_t outMax = *std::max_element(split.out.begin(), split.out.end());
  // Not zeroed: a piece of 32 MiB costs nothing until it is written.
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(inMax);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(outMax);
  unsigned char* next = in.get();
  size_t left = 0, pieces = 0;
  for (size_t call = 0;; ++call) {
    if (left == 0) {
      left = std::min(split.in[pieces++ % split.in.size()], stream.size() - run.taken);
      std::memcpy(in.get(), stream.data() + run.taken, left);
      next = in.get();
    }
    const size_t room = split.out[call % split.out.size()];
    DecodeIo io{next, left, out.get(), room};
    run.result = dec->decode(io);
    const size_t took = io.next_in - next, made = io.next_out - out.get();
    EXPECT_EQ(io.avail_in, left - took);
    EXPECT_EQ(io.avail_out, room - made);
    run.out.append(reinterpret_cast<const char*>(out.get()), made);
    run.taken += took;
    std::memset(next, 0xA5, took);
    std::memset(out.get(), 0x5A, made);
    next += took;
    left -= took;
    if (run.result != DecodeResult::kOk) break;
    EXPECT_TRUE(io.avail_in == 0 || io.avail_out == 0) << "kOk with input and room left";
    if (took == 0 && made == 0) break;  // wants more input than the stream holds (or stuck)
  }
  if (run.result == DecodeResult::kError) run.message = dec->message();
  if (run.result != DecodeResult::kOk) {
    // After the end or a failure, the same answer again, and nothing taken or made.
    unsigned char byte = 0;
    DecodeIo io{&byte, 1, out.get(), outMax};
    EXPECT_EQ(dec->decode(io), run.result);
    EXPECT_EQ(io.avail_in, 1u);
    EXPECT_EQ(io.avail_out, outMax);
  }
  return run;
}

// ---------------------------------------------------------------------------------------
// Sound streams: every split gives the same bytes and ends exactly where the stream ends.

struct StreamCase {
  std::string name;
  std::string stream;
  std::string expected;
  bool large = false;  // not fed a byte at a time
};

std::vector<Token> literals(const std::string& s) {
  std::vector<Token> t;
  for (char c : s) t.push_back(lit(c));
  return t;
}

std::vector<Token> concat(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Matches at the edges of the Deflate64 ranges: distances on the code 30 and 31 bases and
// the full 64 KiB, lengths 258 both ways, 259, 65538, and short ones coded with 285.
std::vector<Token> edgeTokens() {
  return concat(literals(randomData(65536, 7)),
                {match(3, 32769), match(65538, 49153), match(258, 65536), match(258, 65536, true), match(259, 1),
                 match(3, 1, true), match(4, 65536, true), match(65538, 65536), match(65538, 3), match(16, 17),
                 match(1000, 15), match(7, 5), lit('z'), match(65538, 2)});
}

// Tokens whose symbol counts grow like Fibonacci numbers, so that a dynamic block fitted to
// them has codes of up to 15 bits in both alphabets: past the decoder's first-level tables.
std::vector<Token> skewedTokens() {
  std::vector<uint32_t> fib{1, 1};
  while (fib.size() < 32) fib.push_back(std::min<uint32_t>(fib[fib.size() - 1] + fib[fib.size() - 2], 5000));
  std::vector<Token> t;
  for (int round = 0; t.size() < 65536; ++round)
    for (int c = 0; c < 256; ++c)
      if (round < static_cast<int>(c < 32 ? fib[c] : 1)) t.push_back(lit(static_cast<char>(c)));
  for (int code = 0; code < 32; ++code) {
    uint32_t dist = 1;
    while (distCode(dist).sym != code) ++dist;
    for (uint32_t i = 0; i < fib[31 - code]; ++i) t.push_back(match(3 + code, dist));
  }
  return t;
}

std::string dynamicBlockStream(const std::vector<Token>& tokens) {
  BitWriter w;
  putDynamicBlock(w, tokens, true);
  return w.bytes();
}

// Data that makes far distances and long matches: a 40 KB and a 60 KB random block each
// repeated, a long run of one byte, text.
std::string farData() {
  return repeat(randomData(40000, 3), 3) + std::string(200000, 'q') + repeat(randomData(60000, 4), 2) +
         textData(100000, 5);
}

const std::vector<StreamCase>& streamCases() {
  static const std::vector<StreamCase> cases = [] {
    const std::vector<Block> mixed{Block::kDynamic, Block::kStored, Block::kFixed, Block::kDynamic};
    const std::string text = textData(150000, 9);
    const std::string large = textData(3 << 20, 21) + farData() + randomData(1 << 20, 22) + textData(1 << 20, 23);
    std::vector<StreamCase> c = {
        {"empty fixed block", fixedStream({}), ""},
        {"empty stored block", deflate64("", {Block::kStored}, 1), ""},
        {"empty dynamic block", deflate64("", {Block::kDynamic}, 1), ""},
        {"one literal", fixedStream({lit('a')}), "a"},
        {"a match from the first byte", fixedStream({lit('a'), lit('b'), lit('c'), match(10, 3)}), "abcabcabcabca"},
        {"edge lengths and distances", fixedStream(edgeTokens()), expand(edgeTokens())},
        {"codes of up to 15 bits", dynamicBlockStream(skewedTokens()), expand(skewedTokens())},
        {"far matches, fixed blocks", deflate64(farData(), {Block::kFixed}, 300000), farData()},
        {"far matches, dynamic blocks", deflate64(farData(), {Block::kDynamic}, 1 << 20), farData()},
        {"mixed blocks, text", deflate64(text, mixed, 20000), text},
        {"stored blocks of 65535 and less", deflate64(randomData(200000, 8), {Block::kStored}, 70000),
         randomData(200000, 8)},
        {"zlib level 1, text", deflateRaw(text, 1), text},
        // Text of short words: zlib finds no match of 258 bytes, which it would code as 285.
        {"zlib level 9, text", deflateRaw(text, 9), text},
        {"zlib, short text", deflateRaw("hello, hello, hello world\n", 6), "hello, hello, hello world\n"},
        {"several MiB, mixed blocks", deflate64(large, mixed, 700000), large, true},
        {"several MiB, zlib", deflateRaw(large.substr(0, 3 << 20), 6), large.substr(0, 3 << 20), true},
    };
    return c;
  }();
  return cases;
}

TEST(DecodeDeflate64, SoundStreamsInEveryTaste) {
  const std::string trailer = "PK\x07\x08 data descriptor and more";
  for (const StreamCase& c : streamCases()) {
    for (const Split* split : {&kWhole, &kOdd, &kByteIn, &kByteOut, &kBytes}) {
      if (c.large && (split == &kByteIn || split == &kByteOut || split == &kBytes)) continue;
      SCOPED_TRACE(c.name + ", " + split->name);
      const Decoded r = decodeInPieces(c.stream + trailer, *split);
      EXPECT_EQ(resultName(r.result), "kEnd");
      EXPECT_EQ(r.taken, c.stream.size()) << "next_in must stand on the first byte after the stream";
      EXPECT_EQ(r.out.size(), c.expected.size());
      EXPECT_TRUE(r.out == c.expected);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Damaged streams: each refusal, with what was decoded before it.

std::vector<uint8_t> plus(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<LenSym> lengths(const std::vector<uint8_t>& lens) {
  std::vector<LenSym> s;
  for (uint8_t l : lens) s.push_back({l});
  return s;
}

// A complete code length code: symbols 0-12 in 4 bits, 13-18 in 5.
const std::vector<uint8_t> kCodeLenLens{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

// A complete literal/length code of 258 symbols (the literals, the end of the block and
// length code 257): 0-253 in 8 bits, 254-257 in 9.
constexpr int kLitLens = 258;
std::vector<uint8_t> completeLitLens() {
  std::vector<uint8_t> l(kLitLens, 8);
  std::fill(l.begin() + 254, l.end(), 9);
  return l;
}

// A final dynamic block header: the sizes, then the code lengths sent one symbol each (or as
// given), in the code length code `clLens`.
std::string dynamicStream(int nlen, int ndist, const std::vector<LenSym>& syms,
                          const std::vector<uint8_t>& clLens = kCodeLenLens) {
  BitWriter w;
  putDynamicHeader(w, true, nlen, ndist, clLens, syms);
  return w.bytes();
}

// A final dynamic block with the complete literal/length code and the distance code
// `distLens`, sending 'a', 'b', a match of length 3 and then `distBit` where its distance
// code belongs: a code the distance lengths leave unused.
std::string unusedDistanceCode(const std::vector<uint8_t>& distLens, uint32_t distBit) {
  BitWriter w;
  putDynamicHeader(w, true, kLitLens, static_cast<int>(distLens.size()), kCodeLenLens,
                   lengths(plus(completeLitLens(), distLens)));
  const Code litLen = canonical(completeLitLens());
  putSymbol(w, litLen, 'a');
  putSymbol(w, litLen, 'b');
  putSymbol(w, litLen, 257);
  w.put(distBit, 1);
  return w.bytes();
}

struct ErrorCase {
  std::string name;
  std::string stream;
  std::string message;
  std::string before;  // decoded before the damage
};

std::vector<ErrorCase> errorCases() {
  BitWriter badType;
  badType.put(1, 1);
  badType.put(3, 2);
  BitWriter badStored;
  putStoredBlock(badStored, "ab", false);
  badStored.put(1, 3);  // a final stored block: LEN 5, NLEN 5
  badStored.align();
  badStored.put(5, 16);
  badStored.put(5, 16);
  BitWriter badFixedCode;
  badFixedCode.put(1, 1);
  badFixedCode.put(1, 2);
  putSymbol(badFixedCode, fixedLitLen(), 'x');
  putSymbol(badFixedCode, fixedLitLen(), 286);
  BitWriter afterStored;  // how far back is judged by all output so far, stored bytes too
  putStoredBlock(afterStored, randomData(1000, 2), false);
  putFixedBlock(afterStored, {match(3, 1001)}, true);

  std::vector<LenSym> repeatOver = lengths(completeLitLens());
  repeatOver.push_back({18, 0});  // 11 zeros where one distance length is left
  std::vector<uint8_t> noEnd = completeLitLens();
  noEnd[256] = 0;
  std::vector<uint8_t> litIncomplete = completeLitLens();
  litIncomplete[0] = 9;
  std::vector<uint8_t> litOver = completeLitLens();
  litOver[0] = 7;

  return {
      {"block type 3", badType.bytes(), "invalid block type", ""},
      {"stored LEN and NLEN disagree", badStored.bytes(), "invalid stored block lengths", "ab"},
      {"distance before the first byte", fixedStream({lit('a'), match(3, 2)}), "invalid distance too far back",
       "a"},
      {"distance past stored bytes", afterStored.bytes(), "invalid distance too far back", randomData(1000, 2)},
      {"code 286 in a fixed block", badFixedCode.bytes(), "invalid literal/length code", "x"},
      {"code length code over-subscribed", dynamicStream(257, 1, {}, std::vector<uint8_t>(19, 1)),
       "invalid code lengths set", ""},
      {"code length code incomplete",
       dynamicStream(257, 1, {}, {2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid code lengths set", ""},
      {"repeat with no previous length", dynamicStream(257, 1, {{16, 0}}), "invalid bit length repeat", ""},
      {"repeat past the last length", dynamicStream(kLitLens, 1, repeatOver), "invalid bit length repeat", ""},
      {"no end-of-block code", dynamicStream(kLitLens, 1, lengths(plus(noEnd, {1}))),
       "invalid code -- missing end-of-block", ""},
      {"literal/length code incomplete", dynamicStream(kLitLens, 1, lengths(plus(litIncomplete, {1}))),
       "invalid literal/lengths set", ""},
      {"literal/length code over-subscribed", dynamicStream(kLitLens, 1, lengths(plus(litOver, {1}))),
       "invalid literal/lengths set", ""},
      {"distance code over-subscribed", dynamicStream(kLitLens, 3, lengths(plus(completeLitLens(), {1, 1, 1}))),
       "invalid distances set", ""},
      {"distance code incomplete", dynamicStream(kLitLens, 3, lengths(plus(completeLitLens(), {1, 2, 0}))),
       "invalid distances set", ""},
      {"287 literal/length codes", dynamicStream(287, 1, {}), "too many length or distance symbols", ""},
      {"the unused half of a one-code distance tree", unusedDistanceCode({1}, 1), "invalid distance code", "ab"},
      {"a match with no distance codes", unusedDistanceCode({0}, 0), "invalid distance code", "ab"},
  };
}

TEST(DecodeDeflate64, DamagedStreamsRefused) {
  for (const ErrorCase& c : errorCases()) {
    for (const Split* split : {&kWhole, &kBytes}) {
      SCOPED_TRACE(c.name + ", " + split->name);
      // Bytes after the damage, as in an archive, let the fast loop meet it too.
      const Decoded r = decodeInPieces(c.stream + std::string(40, '\0'), *split);
      EXPECT_EQ(resultName(r.result), "kError");
      EXPECT_EQ(r.message, c.message);
      EXPECT_TRUE(r.out == c.before) << r.out.size() << " bytes out";
    }
  }
}

// A zlib-allowed sparse case, accepted: one distance code of one bit, used.
TEST(DecodeDeflate64, OneDistanceCodeOfOneBit) {
  BitWriter w;
  putDynamicHeader(w, true, kLitLens, 1, kCodeLenLens, lengths(plus(completeLitLens(), {1})));
  const Code litLen = canonical(completeLitLens()), dist = canonical({1});
  putTokens(w, litLen, dist, {lit('a'), match(3, 1)});
  const Decoded r = decodeInPieces(w.bytes(), kBytes);
  EXPECT_EQ(resultName(r.result), "kEnd");
  EXPECT_EQ(r.out, "aaaa");
}

// A stream cut anywhere wants more input and has given out a prefix of its data; a stream
// with a byte changed anywhere ends, fails with a message or wants more, and does the same
// whether fed whole or in odd pieces. Never a crash, never output past what it decodes to.
TEST(DecodeDeflate64, CutAndFlippedStreams) {
  const std::string data = textData(5000, 31) + std::string(1500, 'r') + textData(3000, 32);
  const std::string stream = deflate64(data, {Block::kDynamic, Block::kFixed, Block::kStored}, 2500);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded r = decodeInPieces(stream.substr(0, cut), kOnePiece);
    ASSERT_EQ(resultName(r.result), "kOk");
    ASSERT_EQ(r.taken, cut);
    ASSERT_TRUE(data.compare(0, r.out.size(), r.out) == 0 && r.out.size() <= data.size());
  }
  for (size_t at = 0; at < stream.size(); ++at) {
    SCOPED_TRACE("flip at " + std::to_string(at));
    std::string bad = stream;
    bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
    const Decoded whole = decodeInPieces(bad, kOnePiece), odd = decodeInPieces(bad, kOdd);
    ASSERT_EQ(resultName(whole.result), resultName(odd.result));
    ASSERT_EQ(whole.message, odd.message);
    ASSERT_EQ(whole.taken, odd.taken);
    ASSERT_TRUE(whole.out == odd.out);
    if (whole.result == DecodeResult::kError) {
      ASSERT_FALSE(whole.message.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Archives that 7-Zip writes with its Deflate64 encoder.

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

TEST(DecodeDeflate64, SevenZipArchives) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "no 7zz";
  Scratch s;
  const std::map<std::string, std::string> files = {
      {"far", repeat(randomData(60000, 41), 4)},
      {"medium", repeat(randomData(40000, 42), 3)},
      {"run", std::string(200000, 'x')},
      {"mixed", textData(500000, 43) + farData()},
  };
  std::string names;
  for (const auto& [name, data] : files) {
    writeFile(s / name, data);
    names += " " + name;
  }
  const std::string cmd = "cd '" + s.dir().string() + "' && 7zz a -tzip -mm=Deflate64 -bso0 -bsp0 out.zip" + names;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string zip = readFile(s / "out.zip");
  size_t at = 0, seen = 0;
  for (; le(zip, at, 4) == 0x04034b50; ++seen) {
    const uint32_t method = le(zip, at + 8, 2), compSize = le(zip, at + 18, 4);
    const std::string name = zip.substr(at + 30, le(zip, at + 26, 2));
    const size_t data = at + 30 + name.size() + le(zip, at + 28, 2);
    SCOPED_TRACE(name);
    ASSERT_EQ(le(zip, at + 6, 2) & 8, 0u) << "sizes expected in the local header";
    EXPECT_EQ(method, kMethodDeflate64);
    for (const Split* split : {&kWhole, &kOdd}) {
      const Decoded r = decodeInPieces(zip.substr(data, compSize) + "PK", *split);
      EXPECT_EQ(resultName(r.result), "kEnd");
      EXPECT_EQ(r.taken, compSize);
      EXPECT_TRUE(r.out == files.at(name));
    }
    at = data + compSize;
  }
  EXPECT_EQ(seen, files.size());
}

// ---------------------------------------------------------------------------------------
// The marked inflater of recovery, in Deflate64's form: the same streams, the same refusals,
// and copies from a lost 64 KiB window marked unknown.

struct MarkedOut : resync::ByteSink {
  std::string got;
  bool put(const unsigned char* p, size_t n) override {
    got.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
};

resync::Progress markedDecode(const std::string& stream, uint64_t bit, bool streamStart, std::string* out) {
  resync::MarkedInflater inf(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), true);
  inf.start(bit, streamStart);
  MarkedOut sink;
  resync::Progress p = inf.run(&sink, false);
  *out = sink.got;
  return p;
}

TEST(DecodeDeflate64, MarkedInflaterAgreesWithTheDecoder) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    const resync::Progress p = markedDecode(c.stream, 0, true, &got);
    EXPECT_EQ(p.stop, resync::Stop::kFinalBlock);
    EXPECT_EQ((p.bit + 7) / 8, c.stream.size());
    EXPECT_EQ(p.known, c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_EQ(markedDecode(c.stream + std::string(40, '\0'), 0, true, &got).stop, resync::Stop::kError);
    EXPECT_TRUE(got == c.before);
  }
}

TEST(DecodeDeflate64, CopiesFromALostWindowAreUnknown) {
  const std::string before = randomData(60000, 11);
  std::vector<Token> tokens = {match(300, 50000, true), match(1000, 40000), match(40, 65536)};
  const std::string fresh = "fresh literals after the copies";
  for (char c : fresh) tokens.push_back(lit(c));
  tokens.push_back(match(31, 31));
  BitWriter w;
  putStoredBlock(w, before, false);
  putDynamicBlock(w, tokens, true);
  const std::string stream = w.bytes();
  const uint64_t nextAt = (1 + 4 + before.size()) * 8;  // header and lengths, then the bytes
  // With the stored block's lengths lost, the search finds the next block; its copies reach
  // 50000, 40000 and 65536 bytes back, past what deflate can: unknown, and the rest known.
  std::string bad = stream;
  bad[1] ^= 0x55;
  const auto* data = reinterpret_cast<const unsigned char*>(bad.data());
  EXPECT_EQ(resync::findBlockStart(data, bad.size(), true, 0, bad.size() * 8, true), static_cast<int64_t>(nextAt));
  std::string got;
  const resync::Progress p = markedDecode(bad, nextAt, false, &got);
  EXPECT_EQ(p.stop, resync::Stop::kFinalBlock);
  EXPECT_EQ(p.known, 2 * fresh.size());
  EXPECT_TRUE(got == std::string(1340, '\0') + fresh + fresh);
}

}  // namespace
}  // namespace zt
