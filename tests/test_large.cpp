// Entries at the 32 MiB chunk and output-block boundaries, and (with ZIPSIEVE_SLOW=1) an
// entry of more than 2 GiB.
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "e2e.h"

namespace zt {
namespace {

constexpr size_t kMiB32 = 0x2000000;

// Compares large contents without printing them.
void expectFiles(const Tree& got, const Tree& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second.size(), data.size()) << name;
    EXPECT_TRUE(it->second == data) << name;
  }
}

TEST(Large, StoredEntriesAcrossChunks) {
  struct {
    size_t size;
    std::string progress;
  } cases[] = {
      {kMiB32 - 2, progress("s", kMiB32, kMiB32 - 2)},
      {kMiB32 - 1, progress("s", kMiB32, kMiB32 - 2) + progress("s", kMiB32 + 1, 1)},
      {kMiB32, progress("s", kMiB32, kMiB32 - 2) + progress("s", kMiB32 + 2, 2)},
      {kMiB32 + 2, progress("s", kMiB32, kMiB32 - 2) + progress("s", kMiB32 + 4, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = randomData(c.size, static_cast<uint32_t>(c.size));
    Outcome o = runOn(ZipBuilder().stored("s", data).stored("t", "t").finish().bytes());
    EXPECT_EQ(o.run.err, c.progress + progress("t", 3, 1) + kEnd);
    expectFiles(o.files, {{"s", data}, {"t", "t"}});
  }
}

TEST(Large, DeflatedEntriesAcrossOutputBlocksAndChunks) {
  // Recovery knows a file's size and so calls a cut archive's entry too long, where through a
  // pipe its data is cut short: the cut cases are held to the pipe in d and p only.
  const std::pair<std::string, std::string> cases[] = {
      {"exactly one output block", std::string(kMiB32, '\0')},
      {"one byte more than an output block", std::string(kMiB32 + 1, '\0')},
      {"several output blocks", textData(3 * kMiB32 + 12345, 3)},
      {"several input chunks", randomData(kMiB32 + kMiB32 / 2, 4)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    Outcome o = runOn(ZipBuilder().deflated("big", data).stored("t", "t").finish().bytes());
    EXPECT_EQ(o.run.err, progress("t", 3, 1) + kEnd);
    expectFiles(o.files, {{"big", data}, {"t", "t"}});
  }
}

// Raw deflate made of stored blocks only, of exactly `total` bytes: the deflate data can be
// made to end anywhere in a chunk.
std::string storedBlocks(const std::string& data, size_t blocks) {
  std::string out;
  size_t at = 0;
  for (size_t b = 0; b < blocks; b++) {
    size_t len = (data.size() - at) / (blocks - b);
    out += static_cast<char>(b + 1 == blocks ? 1 : 0);
    out += le16(static_cast<uint16_t>(len)) + le16(static_cast<uint16_t>(~len));
    out += data.substr(at, len);
    at += len;
  }
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// After the last deflate block inflate takes 4 bytes as the stream's check value. When an
// entry's size runs past its deflate data they are the next bytes, and damage is reported in
// the chunk where the fourth of them lies, which may be the next chunk: here the first chunk
// ends 2 bytes after the deflate data, and only the second holds the next local header.
TEST(Large, CheckValueAcrossAChunkBoundary) {
  const size_t deflateLen = kMiB32 - 4;
  const size_t blocks = 512;
  std::string data = randomData(deflateLen - 5 * blocks, 31);
  EntryOpts o;
  o.stored = storedBlocks(data, blocks);
  ASSERT_EQ(o.stored->size(), deflateLen);
  o.compSize = static_cast<uint32_t>(deflateLen + 2 + 30);
  Outcome r = runOn(ZipBuilder().entry("big", data, o).raw("ab").stored("t", "t").finish().bytes());
  EXPECT_EQ(r.run.err, "inflate: [-3]incorrect data check\n[extract*.cpp,#]File Broken!!![big]\n" + progress("t", 3, 1) + kEnd);
  expectFiles(r.files, {{"big", data}, {"t", "t"}});
}

// Four bytes after the deflate data that happen to be its Adler-32 end the stream cleanly.
TEST(Large, CheckValueThatMatches) {
  std::string data = textData(70000, 32);
  EntryOpts o;
  o.stored = deflateRaw(data) + be32(static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(data.data()),
                                                                    static_cast<uInt>(data.size()))));
  Outcome r = runOn(ZipBuilder().entry("a", data, o).stored("t", "t").finish().bytes());
  EXPECT_EQ(r.run.err, progress("t", 3, 1) + kEnd);
  expectFiles(r.files, {{"a", data}, {"t", "t"}});
}

// Output past the first block goes to the file slice by slice; damage inside such a block
// still leaves the file as the whole blocks before it made it.
TEST(Large, DamageInALaterOutputBlock) {
  std::string data = textData(kMiB32 + kMiB32 / 16, 33);
  EntryOpts o;
  o.stored = deflateRawOpen(data) + "\xff\xff\xff\xff";  // then a block of a type that does not exist
  Outcome r = runOn(ZipBuilder().entry("big", data, o).finish().bytes());
  EXPECT_EQ(r.run.err, "inflate: [-3]invalid block type\n[extract*.cpp,#]Damaged data, the walk ends here[big]\n" + kRecoverHint);
  EXPECT_EQ(r.run.status, 1);
  ASSERT_EQ(r.files.count("big"), 1u);
  EXPECT_EQ(r.files["big"].size(), kMiB32);
  EXPECT_TRUE(data.compare(0, kMiB32, r.files["big"]) == 0);
}

// The check value after the deflate data of an entry of several output blocks: a size too
// large keeps the whole output, and 4 bytes that are its Adler-32 end the stream cleanly.
TEST(Large, CheckValueAfterSeveralOutputBlocks) {
  std::string data = textData(kMiB32 + kMiB32 / 2, 34);
  uLong sum = adler32_z(1, reinterpret_cast<const Bytef*>(data.data()), data.size());
  EntryOpts tooLarge;
  tooLarge.compSize = static_cast<uint32_t>(deflateRaw(data).size() + 30);
  EntryOpts matching;
  matching.stored = deflateRaw(data) + be32(static_cast<uint32_t>(sum));
  Outcome r = runOn(ZipBuilder().entry("a", data, tooLarge).stored("t", "t").finish().bytes());
  EXPECT_EQ(r.run.err, "inflate: [-3]incorrect data check\n[extract*.cpp,#]File Broken!!![a]\n" + progress("t", 3, 1) + kEnd);
  expectFiles(r.files, {{"a", data}, {"t", "t"}});
  r = runOn(ZipBuilder().entry("a", data, matching).stored("t", "t").finish().bytes());
  EXPECT_EQ(r.run.err, progress("t", 3, 1) + kEnd);
  expectFiles(r.files, {{"a", data}, {"t", "t"}});
}

// Deflated entries of several chunks and output blocks, whose blocks a writer thread writes,
// are decoded first by ISA-L and, wherever that does not prove the entry, again by zlib: a
// run leaves what zlib alone and one thread leave, in extraction and recovery, from a file
// and through a pipe.
// One run on the archive at `path` in a fresh directory x of the scratch one, from the file
// or through a pipe (as standard input, which nothing can seek in).
Outcome runFresh(const Scratch& s, const std::string& path, const char* mode, bool pipe,
                 const std::vector<std::string>& options) {
  fs::path dir = s / "x";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> args = options;
  args.push_back(mode);
  args.push_back(pipe ? "/dev/stdin" : path);
  Outcome out;
  out.run = runZipsieve(dir, args, pipe ? path : "/dev/null", pipe);
  out.files = readTree(dir);
  return out;
}

TEST(Large, FastPathAgreesWithZlib) {
  if (zipsieveWrapped()) GTEST_SKIP() << "too slow under a checker";
  const std::string data = textData(8 << 20, 35) + randomData(kMiB32 + (1 << 20), 36);
  const std::string deflated = deflateRaw(data);
  ASSERT_GT(deflated.size(), kMiB32);  // two input chunks
  auto flipped = [&](size_t at) {
    EntryOpts o;
    o.stored = deflated;
    (*o.stored)[at] = static_cast<char>((*o.stored)[at] ^ 0x10);
    return o;
  };
  EntryOpts wrongCrc;
  wrongCrc.crc = 0x12345678;
  EntryOpts sizeTooSmall;
  sizeTooSmall.uncompSize = static_cast<uint32_t>(data.size() - 1);
  EntryOpts compTooLarge;
  compTooLarge.compSize = static_cast<uint32_t>(deflated.size() + 1);
  const std::pair<std::string, EntryOpts> cases[] = {
      {"sound", EntryOpts{}},
      {"damage in the first chunk", flipped(1000)},
      {"damage in the second chunk", flipped(kMiB32 + 1000)},
      {"damage in the last bytes", flipped(deflated.size() - 3)},
      {"a CRC-32 that does not match", wrongCrc},
      {"an uncompressed size one byte short", sizeTooSmall},
      {"a compressed size one byte too large", compTooLarge},
  };
  for (const auto& [name, o] : cases) {
    SCOPED_TRACE(name);
    Scratch s;
    const std::string path = archiveFile(s, ZipBuilder().entry("big", data, o).stored("t", "t").finish().bytes());
    for (const char* mode : {"d", "r"}) {
      for (bool pipe : {false, true}) {
        SCOPED_TRACE(std::string(mode) + (pipe ? " through a pipe" : " from a file"));
        Outcome fast = runFresh(s, path, mode, pipe, {});
        Outcome zlib = runFresh(s, path, mode, pipe, {"--zlib-only", "--threads=1"});
        EXPECT_EQ(fast.run.status, zlib.run.status);
        EXPECT_EQ(fast.run.err, zlib.run.err);
        expectFiles(fast.files, zlib.files);
      }
    }
  }
}

// Stored data of several chunks read from a file is copied into its file whole on several
// threads, or written from the archive's mapped pages with its CRC-32 taken beside the write
// where the file does not hold it all, in extraction and in recovery: whatever the damage, a
// run gives what the same archive gives through a pipe on one thread, where every chunk is
// read and summed in turn, progress lines included.
TEST(Large, MappedStoredDataAgreesWithReadData) {
  if (zipsieveWrapped()) GTEST_SKIP() << "too slow under a checker";
  const std::string data = randomData(kMiB32 + (8 << 20), 37);
  EntryOpts wrongCrc = opts(0);
  wrongCrc.crc = 0x12345678;
  EntryOpts sizeTooSmall = opts(0);
  sizeTooSmall.uncompSize = static_cast<uint32_t>(data.size() - 1);
  EntryOpts sizeTooLarge = opts(0);
  sizeTooLarge.uncompSize = static_cast<uint32_t>(data.size() + 1);
  EntryOpts compTooLarge = opts(0);
  compTooLarge.compSize = static_cast<uint32_t>(data.size() + 40);
  EntryOpts sizesTwoTooLarge = opts(0);
  sizesTwoTooLarge.compSize = sizesTwoTooLarge.uncompSize = static_cast<uint32_t>(data.size() + 2);
  const std::string sound = ZipBuilder().stored("big", data).stored("t", "t").finish().bytes();
  // Recovery knows a file's size and so calls a cut archive's entry too long, where through a
  // pipe its data is cut short: the cut cases are held to the pipe in d and p only.
  const std::pair<std::string, std::string> cases[] = {
      {"sound", sound},
      {"a CRC-32 that does not match", ZipBuilder().entry("big", data, wrongCrc).stored("t", "t").finish().bytes()},
      {"an uncompressed size one byte short",
       ZipBuilder().entry("big", data, sizeTooSmall).stored("t", "t").finish().bytes()},
      {"an uncompressed size one byte too large",
       ZipBuilder().entry("big", data, sizeTooLarge).stored("t", "t").finish().bytes()},
      {"a compressed size that runs over the next entry",
       ZipBuilder().entry("big", data, compTooLarge).stored("t", "t").finish().bytes()},
      {"both sizes two bytes too large (recovery finds the next header two bytes back)",
       ZipBuilder().entry("big", data, sizesTwoTooLarge).stored("t", "t").finish().bytes()},
      {"cut in the second chunk", sound.substr(0, kMiB32 + (4 << 20))},
      {"cut in the first chunk", sound.substr(0, 5 << 20)},
  };
  for (const auto& [name, archive] : cases) {
    SCOPED_TRACE(name);
    Scratch s;
    const std::string path = archiveFile(s, archive);
    const bool cut = name.rfind("cut", 0) == 0;
    for (const char* mode : {"d", "p", "r"}) {
      if (cut && mode[0] == 'r') continue;
      SCOPED_TRACE(mode);
      Outcome mapped = runFresh(s, path, mode, false, {"--threads=8"});
      Outcome read = runFresh(s, path, mode, true, {"--threads=1"});
      EXPECT_EQ(mapped.run.status, read.run.status);
      EXPECT_EQ(mapped.run.err, read.run.err);
      EXPECT_TRUE(mapped.run.out == read.run.out);
      expectFiles(mapped.files, read.files);
    }
  }
}

// A stored entry of 2^31 + 10 bytes: the counters and the messages hold its true sizes.
TEST(Large, EntryOfMoreThanTwoGiB) {
  if (!getenv("ZIPSIEVE_SLOW")) GTEST_SKIP() << "set ZIPSIEVE_SLOW=1 to run";
  const uint64_t size = (1ull << 31) + 10;
  Scratch s;
  {
    std::ofstream f(s / "a.zip", std::ios::binary);
    std::string piece = randomData(1 << 20, 9);
    uint32_t crc = 0;
    for (uint64_t left = size; left > 0;) {
      size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
      crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n)));
      left -= n;
    }
    std::string hdr = le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) +
                      le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size)) + le16(7) + le16(0) + "big.bin";
    f << hdr;
    for (uint64_t left = size; left > 0;) {
      size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
      f.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    f << ZipBuilder().stored("t", "t").bytes();
  }
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
  std::string err = maskLines(r.err);
  uint64_t lastConsumed = size + 2;
  uint64_t lastN = (size + 2) % kMiB32;
  EXPECT_NE(err.find(progress("big.bin", lastConsumed, lastN) + progress("t", 3, 1) + kEnd), std::string::npos) << err;
  EXPECT_EQ(fs::file_size(s / "x" / "big.bin"), size);
  EXPECT_EQ(readFile(s / "x" / "t"), "t");
}

// A streamed deflated entry of 2^31 + 10 bytes: its end is where the deflate stream ends,
// and its descriptor is held against the true sizes.
TEST(Large, StreamedEntryOfMoreThanTwoGiB) {
  if (!getenv("ZIPSIEVE_SLOW")) GTEST_SKIP() << "set ZIPSIEVE_SLOW=1 to run";
  const uint64_t size = (1ull << 31) + 10;
  Scratch s;
  {
    std::ofstream f(s / "a.zip", std::ios::binary);
    f << le32(0x04034b50) + le16(20) + le16(8) + le16(8) + le32(0) + le32(0) + le32(0) + le32(0) + le16(7) +
             le16(0) + "big.txt";
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string piece = textData(1 << 20, 35);
    std::string out(1 << 21, '\0');
    uLong crc = crc32(0, nullptr, 0);
    uint64_t left = size;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
      size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
      left -= n;
      flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), n);
      z.next_in = reinterpret_cast<Bytef*>(piece.data());
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        f.write(out.data(), static_cast<std::streamsize>(out.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    f << le32(0x08074b50) + le32(static_cast<uint32_t>(crc)) + le32(static_cast<uint32_t>(z.total_out)) +
             le32(static_cast<uint32_t>(size));
    deflateEnd(&z);
    f << ZipBuilder().stored("t", "t").bytes();
  }
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
  // The archive has no central directory: the lines that say so follow.
  const std::string err = maskLines(r.err);
  EXPECT_EQ(err.rfind(progress("t", 3, 1) + kEnd, 0), 0u) << err;
  EXPECT_EQ(fs::file_size(s / "x" / "big.txt"), size);
  EXPECT_EQ(readFile(s / "x" / "t"), "t");
}

}  // namespace
}  // namespace zt
