// One deflate stream decoded on several threads: against zlib on streams of every block type
// with back-references across every chunk boundary (small chunks, so that small streams have
// many), on damaged and cut streams (the routine's verdict, and the runs of the binary, which
// must say and leave what one thread with zlib alone does).
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "e2e.h"
#include "inflate_parallel.h"

namespace zt {
namespace {

// A stream whose parts are deflated with different settings in turn (deflateParams ends a
// block at each change): dynamic, fixed, stored, Huffman-only and run-length blocks in one
// stream, the window carried across them.
using Part = DeflatePart;
std::string deflateParts(const std::vector<Part>& parts) { return deflateRawParts(parts); }

// zlib's reading of raw deflate data: the output, and whether the stream ended on its last byte.
struct ZlibRead {
  std::string out;
  bool whole = false;
};
ZlibRead zlibInflate(const std::string& deflated, size_t limit) {
  z_stream z{};
  inflateInit2(&z, -15);
  ZlibRead got;
  z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  unsigned char buf[1 << 16];
  int r;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    got.out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
  } while (r == Z_OK && got.out.size() <= limit && (z.avail_in > 0 || z.avail_out == 0));
  got.whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return got;
}

class Bytes : public pinflate::Source {
 public:
  explicit Bytes(const std::string& d, size_t failAt = SIZE_MAX) : d_(d), failAt_(failAt) {}
  int64_t readAt(uint64_t offset, unsigned char* dst, size_t n) const override {
    if (offset + n > failAt_) return -1;
    if (offset >= d_.size()) return 0;
    n = std::min<size_t>(n, d_.size() - offset);
    std::memcpy(dst, d_.data() + offset, n);
    return static_cast<int64_t>(n);
  }

 private:
  const std::string& d_;
  size_t failAt_;
};

// Output in place, from any thread; writes past `room` (or from `refuseAt` on) are refused.
class Room : public pinflate::Target {
 public:
  explicit Room(size_t room, size_t refuseAt = SIZE_MAX) : out_(room, '\0'), refuseAt_(refuseAt) {}
  bool writeAt(uint64_t offset, const unsigned char* p, size_t n) override {
    if (offset + n > out_.size() || offset + n > refuseAt_) return false;
    std::memcpy(&out_[offset], p, n);
    return true;
  }
  const std::string& out() const { return out_; }

 private:
  std::string out_;
  size_t refuseAt_;
};

struct Decoded {
  bool ok = false;
  pinflate::Outcome got;
  std::string out;
};
Decoded decode(const std::string& deflated, uint64_t bound, uint64_t chunk, unsigned threads = 4) {
  Bytes src(deflated);
  Room room(bound);
  pinflate::Plan plan;
  plan.threads = threads;
  plan.chunkBytes = chunk;
  Decoded d;
  d.ok = pinflate::inflateParallel(src, deflated.size(), bound, room, plan, &d.got);
  if (d.ok) d.out = room.out().substr(0, d.got.size);
  return d;
}

// Data whose every part refers back about 32 KiB: a random block a little shorter than the
// window, repeated, so that each chunk's first matches reach far into the chunk before.
std::string farEchoes(size_t n, uint32_t seed) {
  const std::string block = randomData(32768 - 300, seed);
  std::string d;
  while (d.size() < n) d += block;
  d.resize(n);
  return d;
}

std::vector<Part> everyBlockType() {
  return {
      {textData(300 << 10, 1), 6, Z_DEFAULT_STRATEGY},
      {farEchoes(200 << 10, 2), 6, Z_DEFAULT_STRATEGY},
      {textData(100 << 10, 3), 6, Z_FIXED},
      {randomData(150 << 10, 4), 0, Z_DEFAULT_STRATEGY},  // stored blocks
      {textData(200 << 10, 5), 9, Z_DEFAULT_STRATEGY},
      {std::string(300 << 10, 'z'), 6, Z_RLE},
      {textData(100 << 10, 6), 6, Z_HUFFMAN_ONLY},
      {farEchoes(300 << 10, 7), 1, Z_DEFAULT_STRATEGY},
      {textData(200 << 10, 8), 6, Z_DEFAULT_STRATEGY},
  };
}

std::string joined(const std::vector<Part>& parts) {
  std::string d;
  for (const Part& p : parts) d += p.data;
  return d;
}

TEST(InflateParallel, AgreesWithZlibOnEveryKindOfBlock) {
  const std::vector<Part> mixed = everyBlockType();
  const struct {
    const char* name;
    std::string data;
    std::string deflated;
  } streams[] = {
      {"every block type, the window carried across", joined(mixed), deflateParts(mixed)},
      {"32 KiB back-references everywhere", farEchoes(3 << 20, 9), deflateRaw(farEchoes(3 << 20, 9))},
      {"text at level 1", textData(2 << 20, 10), deflateRaw(textData(2 << 20, 10), 1)},
      {"text and noise at level 9", textData(1 << 20, 11) + randomData(1 << 20, 12) + textData(1 << 20, 13),
       deflateRaw(textData(1 << 20, 11) + randomData(1 << 20, 12) + textData(1 << 20, 13), 9)},
      {"zeros", std::string(64 << 20, '\0'), deflateRaw(std::string(64 << 20, '\0'))},
  };
  for (const auto& s : streams) {
    ASSERT_EQ(zlibInflate(s.deflated, SIZE_MAX).out, s.data) << s.name;
    for (uint64_t chunk : {uint64_t{2000}, uint64_t{9000}, uint64_t{64} << 10, uint64_t{0}}) {
      SCOPED_TRACE(std::string(s.name) + ", chunks of " + std::to_string(chunk));
      if (chunk && chunk < 9000 && s.deflated.size() > (2 << 20)) continue;  // thousands of searches
      Decoded d = decode(s.deflated, s.data.size(), chunk);
      // A stream of a chunk or two may hold no block start to share it at: it is left to one
      // thread. A longer one is shared.
      const uint64_t used = chunk ? chunk : pinflate::chooseChunkBytes(s.deflated.size(), 4);
      if (s.deflated.size() > 4 * used) {
        ASSERT_TRUE(d.ok);
        EXPECT_GT(d.got.chunks, 2u);
      }
      if (!d.ok) continue;
      EXPECT_EQ(d.got.size, s.data.size());
      EXPECT_EQ(d.got.crc, crc32Of(s.data));
      EXPECT_TRUE(d.out == s.data);
    }
  }
}

// Whatever the damage, the routine never calls a stream whole that zlib does not read whole
// into the same bytes; a cut stream is never whole.
TEST(InflateParallel, DamageAndCutsAreNeverTakenForTheStream) {
  const std::vector<Part> mixed = everyBlockType();
  const std::string data = joined(mixed);
  const std::string deflated = deflateParts(mixed);
  const size_t n = deflated.size();
  for (size_t i = 1; i < 48; ++i) {
    const size_t at = n * i / 48;
    for (unsigned char mask : {0x01, 0x40}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      std::string bad = deflated;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      Decoded d = decode(bad, data.size() + (1 << 20), 8000);
      if (!d.ok) continue;
      ZlibRead z = zlibInflate(bad, data.size() + (1 << 20));
      EXPECT_TRUE(z.whole);
      EXPECT_TRUE(d.out == z.out);
      EXPECT_EQ(d.got.crc, crc32Of(z.out));
    }
    SCOPED_TRACE("cut at " + std::to_string(at));
    EXPECT_FALSE(decode(deflated.substr(0, at), data.size(), 8000).ok);
  }
  EXPECT_FALSE(decode(deflated.substr(0, n - 1), data.size(), 8000).ok);
  EXPECT_FALSE(decode(deflated + "x", data.size(), 8000).ok);  // a byte after the final block
}

TEST(InflateParallel, RefusesWhatItCannotFinish) {
  const std::string data = textData(1 << 20, 20);
  const std::string deflated = deflateRaw(data);
  pinflate::Plan plan;
  plan.threads = 4;
  plan.chunkBytes = 16 << 10;
  pinflate::Outcome got;
  {
    SCOPED_TRACE("more output than the bound");
    EXPECT_FALSE(decode(deflated, data.size() - 1, 16 << 10).ok);
  }
  {
    SCOPED_TRACE("a read that fails");
    Bytes src(deflated, deflated.size() / 2);
    Room room(data.size());
    EXPECT_FALSE(pinflate::inflateParallel(src, deflated.size(), data.size(), room, plan, &got));
  }
  {
    SCOPED_TRACE("a write that fails");
    Bytes src(deflated);
    Room room(data.size(), data.size() / 3);
    EXPECT_FALSE(pinflate::inflateParallel(src, deflated.size(), data.size(), room, plan, &got));
  }
  {
    SCOPED_TRACE("one thread still decodes it");
    Decoded d = decode(deflated, data.size(), 16 << 10, 1);
    EXPECT_TRUE(d.ok && d.out == data);
  }
}

// The binary on an entry large enough to be shared among the threads (one the walk decodes
// itself): whatever the damage or the cut, the same files, messages and status as one thread
// with zlib alone.
TEST(InflateParallel, RunsAgreeWithOneThreadOfZlib) {
  if (zipsieveWrapped()) GTEST_SKIP() << "too slow under a checker";
  const std::vector<Part> kinds = everyBlockType();
  std::vector<Part> parts;
  for (int i = 0; i < 36; ++i) parts.insert(parts.end(), kinds.begin(), kinds.end());
  const std::string data = joined(parts);
  EntryOpts sound;
  sound.stored = deflateParts(parts);
  const size_t n = sound.stored->size();
  // Larger than the entries the pool decodes ahead of the walk, in output and in data.
  ASSERT_GT(data.size(), size_t{64} << 20);
  ASSERT_GT(n, size_t{4} << 20);
  auto archive = [&](const EntryOpts& o) {
    return ZipBuilder().entry("big", data, o).stored("t", "t").finish().bytes();
  };
  auto flipped = [&](size_t at) {
    EntryOpts o = sound;
    (*o.stored)[at] = static_cast<char>((*o.stored)[at] ^ 0x08);
    return archive(o);
  };
  EntryOpts wrongCrc = sound;
  wrongCrc.crc = 0x12345678;
  // Flag bit 3 with the sizes in the header and CRC-32 0 there: the descriptor's is checked.
  EntryOpts crcAfter = sound;
  crcAfter.flags = 0x08;
  crcAfter.descriptor = true;
  crcAfter.crc = 0;
  EntryOpts wrongCrcAfter = crcAfter;
  wrongCrcAfter.descriptorCrc = 0x12345678;
  const std::string whole = archive(sound);
  const size_t dataAt = 30 + 3;  // the local header and the name
  const std::pair<std::string, std::string> cases[] = {
      {"sound", whole},
      {"damage near the start", flipped(n / 50)},
      {"damage in the middle", flipped(n / 2)},
      {"damage near the end", flipped(n - 40)},
      {"a CRC-32 that does not match", archive(wrongCrc)},
      {"the CRC-32 in a descriptor after the data", archive(crcAfter)},
      {"a descriptor's CRC-32 that does not match", archive(wrongCrcAfter)},
      {"cut in the middle", whole.substr(0, dataAt + n / 2)},
      {"cut a byte short", whole.substr(0, dataAt + n - 1)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    for (const char* mode : {"d", "t"}) {
      SCOPED_TRACE(mode);
      Scratch s;
      const std::string path = archiveFile(s, bytes);
      auto run = [&](std::vector<std::string> args, const char* dir) {
        fs::create_directory(s / dir);
        args.push_back(mode);
        args.push_back(path);
        Outcome o;
        o.run = runZipsieve(s / dir, args);
        o.run.err = maskLines(o.run.err);
        o.files = readTree(s / dir);
        return o;
      };
      Outcome many = run({"--threads=8"}, "many");
      Outcome one = run({"--zlib-only", "--threads=1"}, "one");
      EXPECT_EQ(many.run.status, one.run.status);
      EXPECT_EQ(many.run.err, one.run.err);
      EXPECT_EQ(many.run.out, one.run.out);
      EXPECT_EQ(treeDiff(many.files, one.files), "");
      EXPECT_TRUE(many.files == one.files);
      if (name == "sound" && std::string(mode) == "d") {
        EXPECT_TRUE(many.files["big"] == data);
      }
    }
  }
}

}  // namespace
}  // namespace zt
