// test_resync.cpp - decoding deflate data again after damage: the marked inflater against
// zlib, the search for the first sound block after damage against the block boundaries zlib
// reports, back-references into the lost window, and recovery's files, lines and status.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "deflate_resync.h"
#include "e2e.h"

namespace zt {
namespace {

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct StringSink : resync::ByteSink {
  std::string got;
  bool put(const unsigned char* p, size_t n) override {
    got.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
};

// How zlib was asked to compress: its level and strategy, changed between the parts of the
// data (each change ends a block), so that one stream can hold stored, fixed and dynamic blocks.
struct Params {
  int level;
  int strategy;
};
constexpr Params kDynamic{6, Z_DEFAULT_STRATEGY};
constexpr Params kFixed{6, Z_FIXED};
constexpr Params kStored{0, Z_DEFAULT_STRATEGY};

std::string rawDeflate(const std::vector<std::string>& parts, const std::vector<Params>& params) {
  std::vector<DeflatePart> in;
  for (size_t i = 0; i < parts.size(); ++i) in.push_back({parts[i], params[i % params.size()].level, params[i % params.size()].strategy});
  return deflateRawParts(in, 6);  // shorter blocks: more of them in little data
}

// Where each block after the first begins, in bits, as zlib's inflate reports its block ends.
std::vector<uint64_t> blockStarts(const std::string& raw, size_t outSize) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(outSize + 1, '\0');
  z.next_in = const_cast<Bytef*>(bytesOf(raw));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  std::vector<uint64_t> starts;
  for (;;) {
    int r = inflate(&z, Z_BLOCK);
    if (r != Z_OK) break;
    bool atEnd = (z.data_type & 128) && !(z.data_type & 64);
    if (atEnd && z.total_out > 0) starts.push_back(uint64_t{z.total_in} * 8 - (z.data_type & 7));
  }
  inflateEnd(&z);
  return starts;
}

// Text of fresh words and of phrases repeated from the last few KiB, as prose has them: after
// a block boundary most of it is known again soon. Seeded, so runs repeat.
std::string sampleText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (s.size() > 4096 && rng() % 3 == 0) {
      size_t dist = 1 + rng() % 4000, len = 8 + rng() % 40;
      for (size_t i = 0; i < len; ++i) s += s[s.size() - dist];
    } else {
      for (int w = 0; w < 4; ++w) {
        for (unsigned i = 0, len = 2 + rng() % 8; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
        s += rng() % 9 ? ' ' : '\n';
      }
    }
  }
  s.resize(n);
  return s;
}

TEST(Resync, MarkedDecodeFromTheStartIsZlibsOutput) {
  const std::string data = "xxxxxxxx" + sampleText(300000, 1);
  const std::vector<std::string> parts = {data.substr(0, 100000), data.substr(100000, 100000), data.substr(200000)};
  struct Row {
    const char* name;
    std::vector<Params> params;
  };
  const Row rows[] = {{"dynamic", {kDynamic}},
                      {"fixed", {kFixed}},
                      {"stored", {kStored}},
                      {"stored, fixed, dynamic", {kStored, kFixed, kDynamic}},
                      {"level 1", {{1, Z_DEFAULT_STRATEGY}}},
                      {"level 9, filtered", {{9, Z_FILTERED}}},
                      {"runs only", {{6, Z_RLE}}},
                      // Literals only: runs of one byte break the rules at once, so they are
                      // not taken for signs of damage in this stream.
                      {"Huffman codes only", {{6, Z_HUFFMAN_ONLY}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw = rawDeflate(parts, row.params);
    resync::MarkedInflater inf(bytesOf(raw), raw.size(), false);
    inf.start(0, true);
    StringSink sink;
    // Checked against the encoder's rules too, which zlib keeps but for literals only.
    resync::Progress p = inf.run(&sink, row.params[0].strategy != Z_HUFFMAN_ONLY);
    EXPECT_EQ(p.stop, resync::Stop::kFinalBlock);
    EXPECT_EQ((p.bit + 7) / 8, raw.size());
    EXPECT_EQ(p.known, data.size());
    EXPECT_TRUE(sink.got == data);
    // Sound zlib output breaks none of the encoder's rules: no damage is found in it.
    resync::Damage d;
    EXPECT_FALSE(resync::locateDamage(bytesOf(raw), raw.size(), false, &d)) << "at output " << d.keep;
  }
}

std::string damaged(std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); }
size_t outputBefore(const std::string& raw, size_t n);

TEST(Resync, SearchFindsTheFirstBlockAfterTheDamage) {
  const std::string data = sampleText(600000, 2);
  const std::string raw = rawDeflate({data}, {kDynamic});
  const std::vector<uint64_t> starts = blockStarts(raw, data.size());
  ASSERT_GE(starts.size(), 6u);
  struct Row {
    const char* name;
    size_t at, len;
    std::string with;
  };
  const size_t mid = (starts[2] + starts[3]) / 16;  // a byte inside the third block
  const Row rows[] = {{"4 KiB zeroed", mid, 4096, std::string(4096, '\0')},
                      {"64 bytes overwritten", mid, 64, randomData(64, 9)},
                      {"one byte flipped", mid, 1, std::string(1, static_cast<char>(raw[mid] ^ 0x10))},
                      {"a block header overwritten", starts[3] / 8, 2, "\xff\xff"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = damaged(raw, row.at, row.with);
    uint64_t after = 0;
    for (uint64_t s : starts)
      if (s >= (row.at + row.len) * 8) {
        after = s;
        break;
      }
    EXPECT_EQ(resync::findBlockStart(bytesOf(bad), bad.size(), false, row.at * 8, bad.size() * 8, true),
              static_cast<int64_t>(after));
    // The whole plan: one segment from there to the stream's end, its known bytes the data's.
    resync::Damage d;
    ASSERT_TRUE(resync::locateDamage(bytesOf(bad), bad.size(), false, &d));
    EXPECT_LE(d.keep, starts[3]);
    const auto segs = resync::planSegments(bytesOf(bad), bad.size(), false, d.searchFrom, true, d.rulesHold);
    ASSERT_FALSE(segs.empty());
    const resync::Segment& last = segs.back();
    EXPECT_EQ(last.startBit, after);
    EXPECT_TRUE(last.reachesEnd);
    StringSink sink;
    ASSERT_TRUE(resync::replaySegment(bytesOf(bad), bad.size(), false, last, &sink));
    ASSERT_EQ(sink.got.size(), last.length);
    const std::string truth = data.substr(data.size() - last.length);
    size_t right = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
      if (sink.got[i] == truth[i]) right++;
      else ASSERT_EQ(sink.got[i], '\0') << "at " << i;
    }
    EXPECT_EQ(right, last.known);  // the text holds no zero bytes
    EXPECT_GT(right, truth.size() * 9 / 10);
  }
}

TEST(Resync, RandomBytesHoldNoBlockStart) {
  const std::string noise = randomData(200000, 3);
  EXPECT_EQ(resync::findBlockStart(bytesOf(noise), noise.size(), false, 0, noise.size() * 8, true), -1);
  EXPECT_EQ(resync::findBlockStart(bytesOf(noise), noise.size(), false, 0, noise.size() * 8, false), -1);
}

// Data that copies from the window before a block boundary: those bytes are unknown, and so
// is whatever copies them in turn; what comes new is known.
TEST(Resync, BackReferencesAcrossTheBoundaryAreUnknown) {
  const std::string before = randomData(30000, 4);
  const std::string fresh = randomData(2000, 5);
  const std::string after = before.substr(1000, 8000) + fresh + before.substr(20000, 3000) + fresh;
  const std::string raw = rawDeflate({before, after}, {kDynamic, kDynamic});
  const std::vector<uint64_t> starts = blockStarts(raw, before.size() + after.size());
  uint64_t boundary = 0;
  for (size_t i = 0; i < starts.size(); ++i) {  // the block that begins the second part
    resync::MarkedInflater probe(bytesOf(raw), raw.size(), false);
    probe.start(starts[i], false);
    StringSink s;
    resync::Progress p = probe.run(&s, false);
    if (p.produced == after.size()) boundary = starts[i];
  }
  ASSERT_NE(boundary, 0u);
  resync::MarkedInflater inf(bytesOf(raw), raw.size(), false);
  inf.start(boundary, false);
  StringSink sink;
  resync::Progress p = inf.run(&sink, true);
  EXPECT_EQ(p.stop, resync::Stop::kFinalBlock);
  ASSERT_EQ(sink.got.size(), after.size());
  // The copies are unknown (the encoder may send their last bytes otherwise).
  EXPECT_GE(sink.got.find_first_not_of('\0'), 7990u);
  EXPECT_GE(sink.got.find_first_not_of('\0', 10000), 12990u);
  // The new bytes are known (bar a few that the encoder found, by chance, in the lost window).
  for (size_t i = 0; i < after.size(); ++i)
    if (sink.got[i] != '\0') {
      ASSERT_EQ(sink.got[i], after[i]) << "at " << i;
    }
  EXPECT_GE(p.known, 2 * fresh.size() - 16);
  EXPECT_LE(p.known, 2 * fresh.size());
}

// The marks of the n bytes of `out` that end at `end`, the last `lost` of them unknown.
std::vector<uint16_t> windowOf(const std::string& out, size_t end, size_t n, size_t lost) {
  std::vector<uint16_t> w(n, resync::kMarkLost);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = end - n + i;  // end >= n here
    if (at < end - lost) w[i] = static_cast<unsigned char>(out[at]);
  }
  return w;
}

// A segment from a block start, placed after output that ends `gap` bytes before it: the gap
// comes out where the copies reaching back prove it, else none; never another.
TEST(Resync, PlacementFindsTheGapOrNone) {
  const std::string data = sampleText(400000, 11);
  const std::string raw = rawDeflate({data}, {kDynamic});
  const std::vector<uint64_t> starts = blockStarts(raw, data.size());
  ASSERT_GE(starts.size(), 8u);
  resync::Segment seg;
  seg.startBit = starts[starts.size() / 2];
  {
    resync::MarkedInflater inf(bytesOf(raw), raw.size(), false);
    inf.start(seg.startBit, false);
    const resync::Progress p = inf.run(nullptr, false);
    seg.length = p.produced;
    seg.known = p.known;
    seg.reachesEnd = true;
  }
  const size_t at = data.size() - seg.length;  // where the segment begins in the data
  constexpr size_t kWin = 32768;
  struct Row {
    size_t gap;
    bool placed;  // the copies that reach across leave no doubt
  };
  const Row rows[] = {{0, true}, {700, true}, {6000, true}, {20000, false}, {32000, false}, {40000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gap);
    const std::vector<uint16_t> before = windowOf(data, at, kWin, row.gap);
    // The window ends where the segment begins, its last `gap` bytes unknown: the same as known
    // output that ends `gap` bytes earlier.
    std::vector<uint16_t> shifted(kWin, resync::kMarkLost);
    std::copy(before.begin(), before.end() - std::min(row.gap, kWin), shifted.begin() + std::min(row.gap, kWin));
    const int64_t g = resync::placeSegment(bytesOf(raw), raw.size(), false, seg, shifted.data(), kWin, 8000);
    if (row.placed) {
      EXPECT_EQ(g, static_cast<int64_t>(row.gap));
    } else {
      EXPECT_TRUE(g == -1 || g == static_cast<int64_t>(row.gap)) << g;
    }
    // Once placed, the copies from known output are known: the segment is the data there.
    if (g >= 0) {
      StringSink sink;
      uint64_t known = 0;
      ASSERT_TRUE(resync::replaySegment(bytesOf(raw), raw.size(), false, seg, &sink, before.data(), kWin, &known));
      size_t right = 0;
      for (size_t i = 0; i < sink.got.size(); ++i) {
        if (sink.got[i] == data[at + i]) right++;
        else ASSERT_EQ(sink.got[i], '\0') << "at " << i;
      }
      EXPECT_EQ(right, known);
      EXPECT_GE(known, seg.known);
      if (row.gap == 0) {
        EXPECT_EQ(known, seg.length);
      }
    }
  }
  // Output that is not what came before: no place.
  const std::string other = sampleText(kWin, 12);
  const std::vector<uint16_t> wrong = windowOf(other, kWin, kWin, 0);
  EXPECT_EQ(resync::placeSegment(bytesOf(raw), raw.size(), false, seg, wrong.data(), kWin, 8000), -1);
}

// After damage inside a block, the rest of that block is decoded with its codes: the segment
// begins right after the damage (zeroed or overwritten), not at the next block, and every
// byte it knows is the data's.
TEST(Resync, TheDamagedBlockIsDecodedOnAfterTheDamage) {
  const std::string data = sampleText(600000, 13);
  const std::string raw = rawDeflate({data}, {kDynamic});
  const std::vector<uint64_t> starts = blockStarts(raw, data.size());
  ASSERT_GE(starts.size(), 6u);
  const size_t blockBytes = (starts[3] - starts[2]) / 8;
  const size_t mid = starts[2] / 8 + blockBytes / 3;
  struct Row {
    const char* name;
    std::string with;
  };
  const Row rows[] = {{"256 bytes zeroed", std::string(256, '\0')},
                      {"64 bytes overwritten", randomData(64, 14)},
                      {"32 bytes of 0xff", std::string(32, '\xff')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = damaged(raw, mid, row.with);
    resync::Damage d;
    ASSERT_TRUE(resync::locateDamage(bytesOf(bad), bad.size(), false, &d));
    EXPECT_EQ(d.headerBit, starts[2]);
    const auto segs = resync::planSegments(bytesOf(bad), bad.size(), false, d.searchFrom, true, d.rulesHold,
                                           static_cast<int64_t>(d.headerBit), d.failBit);
    ASSERT_EQ(segs.size(), 1u);
    const resync::Segment& s = segs[0];
    EXPECT_EQ(s.headerBit, static_cast<int64_t>(starts[2]));
    EXPECT_GT(s.startBit, (mid + row.with.size()) * 8);
    EXPECT_LT(s.startBit, starts[3]);
    EXPECT_TRUE(s.reachesEnd);
    StringSink sink;
    ASSERT_TRUE(resync::replaySegment(bytesOf(bad), bad.size(), false, s, &sink));
    const std::string truth = data.substr(data.size() - s.length);
    for (size_t i = 0; i < truth.size(); ++i)
      if (sink.got[i] != '\0') {
        ASSERT_EQ(sink.got[i], truth[i]) << "at " << i;
      }
    // The output lost is little more than the damaged bytes held.
    const size_t lost = data.size() - s.length - outputBefore(raw, mid);
    EXPECT_LT(lost, outputBefore(raw, mid + row.with.size()) - outputBefore(raw, mid) + 4096);
  }
}

// ---------------------------------------------------------------------------------------
// Recovery end to end.

struct Damage {
  double at;  // where in the entry's deflate data, as a fraction; -1: on the second stored block's length
  size_t len;
  bool zeroed;  // else overwritten with random bytes
};

struct E2eCase {
  std::string name;
  std::vector<Params> params;
  std::vector<Damage> damages;
  const char* why;  // the reason the line gives
  uint16_t method = 8;  // 9: the same data as Deflate64, which it also is (no match of 258 bytes)
  size_t ranges = 1;    // the spans lost: two where the output between two damages has its place
  // Wrong bytes allowed after the last span: a search in fixed-code blocks may take a start a
  // few symbols before a block's, whose decode falls into step with the data there.
  size_t tailSlack = 0;
  // Deflate64 decodes on through the damage to the stream's end, no code invalid (its codes
  // take almost any bits): only the run of fill shows where it is.
  bool unseen = false;
};

// A damaged deflated entry of 600 kB between two sound ones.
struct Fixture {
  std::string data;
  std::string archive;
  size_t damagedAt = 0;  // the output before the first damage
};

// The output that the first `n` bytes of a sound stream decode to, as far as zlib gives it.
size_t outputBefore(const std::string& raw, size_t n) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 24, '\0');
  z.next_in = const_cast<Bytef*>(bytesOf(raw));
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  size_t got = z.total_out;
  inflateEnd(&z);
  return got;
}

Fixture fixture(const E2eCase& c, EntryOpts o = {}) {
  Fixture f;
  f.data = sampleText(600000, 7);
  std::vector<std::string> parts;
  for (size_t at = 0; at < f.data.size(); at += 100000) parts.push_back(f.data.substr(at, 100000));
  std::string raw = rawDeflate(parts, c.params);
  std::vector<uint64_t> stored;
  for (uint64_t b : blockStarts(raw, f.data.size()))
    if (((static_cast<unsigned char>(raw[b / 8 + 1]) << 8 | static_cast<unsigned char>(raw[b / 8])) >> (b % 8 + 1) & 3) == 0)
      stored.push_back(b);
  for (const Damage& d : c.damages) {
    size_t at = d.at >= 0 ? static_cast<size_t>(d.at * raw.size()) : static_cast<size_t>((stored.at(1) + 3 + 7) / 8);
    if (&d == &c.damages[0]) f.damagedAt = outputBefore(raw, at);
    raw = damaged(raw, at, d.zeroed ? std::string(d.len, '\0') : randomData(d.len, static_cast<uint32_t>(at)));
  }
  if (c.method == 9) {
    resync::MarkedInflater check(bytesOf(raw), raw.size(), true);
    check.start(0, true);
    const resync::Stop stop = check.run(nullptr, false).stop;
    if (c.unseen) {
      EXPECT_NE(stop, resync::Stop::kError) << "damaged Deflate64 data decoded through";
    } else {
      EXPECT_EQ(stop, resync::Stop::kError) << "damaged Deflate64 data";
    }
  }
  o.method = c.method;
  o.stored = raw;
  f.archive = ZipBuilder().deflated("a.txt", "before").entry("big.txt", f.data, o).deflated("c.txt", "after").finish().bytes();
  return f;
}

// The spans of a line's "bytes A-B, C-D lost".
std::vector<std::pair<size_t, size_t>> spans(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  const std::regex one(R"((\d+)-(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), one), end; it != end; ++it)
    out.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]));
  return out;
}

// A file recovered with its bytes at their offsets: up to the damage it is the data (what was
// decoded from the damage on, before it showed, may not be); the spans lost are zeros; outside
// them every byte is the data's or, where it depended on what was lost, zero, but for a few
// decoded from damage before it showed; and the line counts the bytes outside the spans that
// are not zero.
void expectPlaced(const std::string& got, const Fixture& f, const std::vector<std::pair<size_t, size_t>>& lost,
                  size_t recovered, bool deflate, size_t tailSlack) {
  ASSERT_FALSE(lost.empty());
  const size_t from = lost[0].first;
  const size_t sound = std::min(f.damagedAt, from);
  EXPECT_TRUE(got.compare(0, sound, f.data, 0, sound) == 0);
  size_t right = 0, wrong = 0, stretchWrong = 0;
  for (size_t i = 0, span = 0; i < got.size(); ++i) {
    if (span < lost.size() && i >= lost[span].first) {
      EXPECT_GT(got.find_first_not_of('\0', lost[span].first), lost[span].second);
      i = lost[span].second;
      ++span;
      // Deflate, whose encoder's rules show the damage soon, keeps little of what the damaged
      // bits decoded to; Deflate64 keeps what its decoder made before it stopped.
      if (deflate) {
        EXPECT_LE(stretchWrong, 300u) << "before " << i;
      }
      stretchWrong = 0;
      continue;
    }
    if (got[i] == f.data[i]) right++;
    else if (got[i] != '\0') wrong++, stretchWrong++;
    if (span > 0 && !deflate) {
      ASSERT_TRUE(got[i] == f.data[i] || got[i] == '\0') << "at " << i;  // after the damage: never a wrong byte
    }
  }
  EXPECT_LE(stretchWrong, tailSlack) << "after the last span";
  EXPECT_EQ(right + wrong, recovered);
  EXPECT_GT(right, from + f.data.size() / 5);
}

TEST(Resync, RecoveryWritesTheTailAtItsOffsets) {
  const std::vector<E2eCase> cases = {
      {"dynamic blocks, 4 KiB zeroed", {kDynamic}, {{0.5, 4096, true}}, "inflate error"},
      {"dynamic blocks, 64 bytes overwritten", {kDynamic}, {{0.4, 64, false}}, "more data than declared"},
      {"dynamic blocks, 4 KiB zeroed twice", {kDynamic}, {{0.3, 4096, true}, {0.7, 4096, true}}, "inflate error", 8, 1},
      {"dynamic blocks, 64 bytes overwritten twice", {kDynamic}, {{0.3, 64, false}, {0.7, 64, false}}, "CRC-32 differs", 8, 2},
      {"dynamic blocks, 32 KiB zeroed, then 64 bytes overwritten: the middle has no place",
       {kDynamic},
       {{0.3, 32768, true}, {0.7, 64, false}},
       "inflate error"},
      {"fixed blocks, damaged twice", {kFixed}, {{0.35, 512, true}, {0.65, 512, true}}, "inflate error", 8, 2, 300},
      {"stored, fixed and dynamic blocks, damaged twice: the middle has no place",
       {kDynamic, kStored, kFixed},
       {{0.1, 64, false}, {0.55, 64, false}},
       "CRC-32 differs"},
      {"dynamic blocks, 16 bytes overwritten", {kDynamic}, {{0.2, 16, false}}, "CRC-32 differs"},
      {"fixed blocks", {kFixed}, {{0.5, 512, true}}, "inflate error"},
      {"Deflate64, 4 KiB zeroed", {kDynamic}, {{0.5, 4096, true}}, "decoding error", 9},
      {"Deflate64, 4 KiB zeroed, the damage shown only long after it", {kDynamic}, {{0.42, 4096, true}}, "decoding error", 9},
      {"Deflate64, 4 KiB zeroed, decoded through unseen", {kDynamic}, {{0.56, 4096, true}}, "CRC-32 differs", 9, 1, 0, true},
      {"Deflate64, 4 KiB zeroed twice, decoded through unseen", {kDynamic}, {{0.2, 4096, true}, {0.7, 4096, true}},
       "CRC-32 differs", 9, 1, 0, true},
      {"stored, fixed and dynamic blocks, a stored block's length hit",
       {kDynamic, kStored, kFixed},
       {{-1, 4, false}},
       "inflate error"},
  };
  const std::regex line(
      R"(\[extract\*\.cpp,#\]Damaged entry, ([^,]+), (\d+) of (\d+) bytes recovered, bytes ([-0-9, ]+) lost\[big\.txt\]\n)");
  for (const E2eCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = fixture(c);
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
      Scratch s;
      const std::string path = archiveFile(s, f.archive);
      RunResult r = runZipsieve(s / "x", {"r", pipe ? "/dev/stdin" : path}, path, pipe);
      const std::string err = maskLines(r.err);
      EXPECT_EQ(r.status, 1);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(err, m, line)) << err;
      EXPECT_EQ(m[1].str(), c.why);
      // The decoder's own line comes first where it found the damage.
      const std::string rest = m[0].str() + "[zuroz.cpp,#]Recovered: 2 entries intact, 1 damaged, 0 bytes skipped\n";
      EXPECT_EQ(err.substr(m.position(0)), rest);
      const std::string first = err.substr(0, m.position(0));
      const std::string why = c.why;
      if (why == "CRC-32 differs") {
        EXPECT_EQ(first, "");
      } else if (why == "inflate error") {
        EXPECT_TRUE(std::regex_match(first, std::regex("inflate: \\[-3\\][a-z /-]+\n"))) << first;
      } else if (why == "decoding error") {
        EXPECT_TRUE(std::regex_match(first, std::regex("\\[extract\\*\\.cpp,#\\]Deflate64: [a-z /-]+\\[big\\.txt\\]\n")))
            << first;
      } else {
        EXPECT_EQ(first, "[extract*.cpp,#]More data than declared, stopped at 600000 bytes[big.txt]\n");
      }
      const Tree files = readTree(s / "x");
      EXPECT_EQ(files.at("a.txt"), "before");
      EXPECT_EQ(files.at("c.txt"), "after");
      const std::string& got = files.at("big.txt");
      ASSERT_EQ(got.size(), f.data.size());
      EXPECT_EQ(std::stoul(m[3]), f.data.size());
      const std::vector<std::pair<size_t, size_t>> lost = spans(m[4]);
      EXPECT_EQ(lost.size(), c.ranges) << m[4];
      expectPlaced(got, f, lost, std::stoul(m[2]), c.method == 8, c.tailSlack);
    }
  }
}

// A declared size too small for the output before the damage and after it: the segments after
// the damage find no place within it, and the file still stays within that size.
TEST(Resync, TailsWithoutAPlaceStayWithinTheDeclaredSize) {
  EntryOpts o;
  o.uncompSize = 400000;
  const Fixture f =
      fixture({"", {kDynamic}, {{0.56, 4096, true}}, "", 9, 1, 0, true}, o);
  Outcome r = runOn(f.archive, "r");
  EXPECT_EQ(r.run.status, 1);
  EXPECT_LE(r.files["big.txt"].size(), 400000u);
  EXPECT_NE(r.run.err.find("]Damaged entry, CRC-32 differs[big.txt]"), std::string::npos) << r.run.err;
}

TEST(Resync, TestModeAndUnplaceableTailsKeepTheirLines) {
  const Fixture f = fixture({"", {kDynamic}, {{0.4, 64, false}}, ""});
  // Mode t writes nothing, and says what it always said.
  Outcome t = runOn(f.archive, "t");
  EXPECT_TRUE(std::regex_search(
      t.run.err, std::regex(R"(\n\[extract\*\.cpp,#\]Damaged entry, [a-z -]+\[big\.txt\]\n\[zuroz\.cpp,#\]Tested: 2 entries intact, 1 damaged, 0 bytes skipped\n$)")))
      << t.run.err;
  EXPECT_EQ(t.files, Tree{});
  // Without a declared size (flag bit 3, size 0 in the local header), the tail's place is
  // known only where its copies from before it prove it: then the line is as with a size, the
  // file's end the stream's; else the tail follows the sound output before the damage.
  EntryOpts o;
  o.flags = 8;
  o.uncompSize = 0;
  o.descriptor = true;
  struct Row {
    const char* name;
    std::vector<Damage> damages;
    size_t ranges;  // 0: not placed
  };
  const Row rows[] = {{"64 bytes overwritten", {{0.4, 64, false}}, 1},
                      {"64 bytes overwritten twice", {{0.3, 64, false}, {0.7, 64, false}}, 2},
                      {"32 KiB zeroed: more output lost than a copy reaches across", {{0.4, 32768, true}}, 0}};
  const std::regex placed(
      R"(\[extract\*\.cpp,#\]Damaged entry, CRC-32 differs, (\d+) of (\d+) bytes recovered, bytes ([-0-9, ]+) lost\[big\.txt\]\n)");
  const std::regex after(
      R"(\[extract\*\.cpp,#\]Damaged entry, [^,]+, (\d+) bytes recovered after the damage, placed after the first (\d+) bytes\[big\.txt\]\n)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Fixture g = fixture({"", {kDynamic}, row.damages, ""}, o);
    Outcome r = runOn(g.archive, "r");
    EXPECT_EQ(r.run.status, 1);
    const std::string& got = r.files.at("big.txt");
    std::smatch m;
    if (row.ranges > 0) {
      ASSERT_TRUE(std::regex_search(r.run.err, m, placed)) << r.run.err;
      EXPECT_EQ(std::stoul(m[2]), g.data.size());
      ASSERT_EQ(got.size(), g.data.size());
      const auto lost = spans(m[3]);
      EXPECT_EQ(lost.size(), row.ranges);
      expectPlaced(got, g, lost, std::stoul(m[1]), true, 0);
      continue;
    }
    ASSERT_TRUE(std::regex_search(r.run.err, m, after)) << r.run.err;
    const size_t prefix = std::stoul(m[2]);
    ASSERT_GT(got.size(), prefix);
    const size_t tail = got.size() - prefix;
    const size_t sound = std::min(prefix, g.damagedAt);
    EXPECT_TRUE(got.compare(0, sound, g.data, 0, sound) == 0);
    size_t right = 0;
    for (size_t i = 0; i < tail; ++i) {
      char want = g.data[g.data.size() - tail + i];
      if (got[prefix + i] == want) right++;
      else ASSERT_EQ(got[prefix + i], '\0') << "at " << prefix + i;
    }
    EXPECT_EQ(right, std::stoul(m[1]));
  }
}

// An entry larger than one chunk, damaged in its second: only that chunk is held, so the
// search starts where inflate stopped; the blocks after the damaged one come out whole.
TEST(Resync, DamageInALaterChunk) {
  const std::string data = randomData((33 << 20) + 12345, 8);
  const std::string raw = rawDeflate({data}, {kStored});
  uint64_t hit = 0, next = 0;
  for (uint64_t b : blockStarts(raw, data.size())) {
    if (hit && !next) next = b;
    if (!hit && b > (uint64_t{32} << 23) + 800000) hit = b;
  }
  ASSERT_NE(next, 0u);
  std::string bad = raw;
  bad[(hit + 3 + 7) / 8] ^= 0x5a;  // the stored block's length
  EntryOpts o;
  o.stored = bad;
  const std::string archive = ZipBuilder().entry("big.bin", data, o).deflated("c.txt", "after").finish().bytes();
  Outcome r = runOn(archive, "r");
  const std::regex line(
      R"(^inflate: \[-3\]invalid stored block lengths\n\[extract\*\.cpp,#\]Damaged entry, inflate error, (\d+) of (\d+) bytes recovered, bytes (\d+)-(\d+) lost\[big\.bin\]\n\[zuroz\.cpp,#\]Recovered: 1 entries intact, 1 damaged, 0 bytes skipped\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.run.err, m, line)) << r.run.err;
  EXPECT_EQ(r.run.status, 1);
  EXPECT_EQ(r.files.at("c.txt"), "after");
  const std::string& got = r.files.at("big.bin");
  ASSERT_EQ(got.size(), data.size());
  const size_t from = std::stoul(m[3]), to = std::stoul(m[4]);
  EXPECT_EQ(std::stoul(m[1]), data.size() - (to - from + 1));
  EXPECT_EQ(to - from + 1, (next - hit) / 8 - 5);  // the damaged block's bytes, less its header
  EXPECT_TRUE(got.compare(0, from, data, 0, from) == 0);
  EXPECT_EQ(got.find_first_not_of('\0', from), to + 1);
  EXPECT_TRUE(got.compare(to + 1, std::string::npos, data, to + 1, std::string::npos) == 0);
}

}  // namespace
}  // namespace zt
