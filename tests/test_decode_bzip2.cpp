// test_decode_bzip2.cpp - the bzip2 decoder through its factory: round trips under every
// split of input and output, where it leaves next_in, damage, cuts, and the entries real ZIP
// writers make. Streams come from libbz2's encoder at test time.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "decoder.h"
#include "harness.h"
#include "zip_builder.h"

namespace {

// Bytes the stream is followed by in every run, as a data descriptor or the next record
// follows an entry's data: the decoder must stop in front of them.
const std::string kTrailer = "PK\x07\x08trailing";

std::string bz2(const std::string& data, int level) {
  std::vector<char> out(data.size() + data.size() / 100 + 600);
  unsigned outLen = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &outLen, const_cast<char*>(data.data()),
                                          static_cast<unsigned>(data.size()), level, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  return std::string(out.data(), outLen);
}

struct Outcome {
  DecodeResult result = DecodeResult::kOk;
  std::string out;
  size_t inUsed = 0;  // where next_in stood at the end, from the start of the input
  std::string message;
};

// Feeds `in` in pieces of `inPiece` bytes into rooms of `outPiece` bytes, as the entry loop
// does: what is not taken is handed again, and what was taken is scribbled over at once.
// Runs to the end, an error, or all input taken with room to spare, and checks the contract
// on the way: kOk means all input taken or the room full; kEnd and kError stick.
Outcome drive(const std::string& in, size_t inPiece, size_t outPiece) {
  Outcome o;
  auto d = makeBzip2Decoder(DecoderParams{kMethodBzip2});
  if (!d) {
    ADD_FAILURE() << "no decoder";
    return o;
  }
  std::vector<unsigned char> room(outPiece), piece;
  size_t at = 0;  // piece[at..] is handed and not yet taken
  for (;;) {
    if (at == piece.size()) {
      const size_t n = std::min(inPiece, in.size() - o.inUsed);
      piece.assign(in.begin() + o.inUsed, in.begin() + o.inUsed + n);
      at = 0;
    }
    DecodeIo io{piece.data() + at, piece.size() - at, room.data(), outPiece};
    o.result = d->decode(io);
    const size_t took = piece.size() - at - io.avail_in;
    std::fill_n(piece.begin() + at, took, 0xAA);
    at += took;
    o.inUsed += took;
    o.out.append(reinterpret_cast<char*>(room.data()), outPiece - io.avail_out);
    if (o.result != DecodeResult::kOk) break;
    if (io.avail_in != 0 && io.avail_out != 0) {
      ADD_FAILURE() << "kOk with input left and room to spare at " << o.inUsed;
      return o;
    }
    if (io.avail_out != 0 && o.inUsed == in.size()) return o;  // wants more than there is
  }
  o.message = d->message();
  unsigned char byte = 0;
  DecodeIo again{&byte, 1, room.data(), outPiece};
  EXPECT_EQ(d->decode(again), o.result) << "the end or the error sticks";
  EXPECT_EQ(again.avail_in, 1u);
  EXPECT_EQ(again.avail_out, outPiece);
  return o;
}

// Where the first entry's data lies in a ZIP that a writer made with sizes in the local
// header: 30 fixed bytes (method at 8, compressed size at 18, name and extra lengths at 26
// and 28), the name, the extra field, then the data.
struct FirstEntry {
  unsigned method = 0;
  size_t dataAt = 0, compSize = 0;
};

FirstEntry firstEntry(const std::string& zip) {
  constexpr size_t kLocalHeaderSize = 30;
  if (zip.size() < kLocalHeaderSize) return {};
  auto byte = [&](size_t at) { return unsigned{static_cast<uint8_t>(zip[at])}; };
  auto le16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  auto le32 = [&](size_t at) { return size_t{le16(at)} | size_t{le16(at + 2)} << 16; };
  return {le16(8), kLocalHeaderSize + le16(26) + le16(28), le32(18)};
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

constexpr size_t kWhole = size_t{1} << 20;  // more than the inputs and outputs it is used for
constexpr size_t kMiB = size_t{1} << 20;

TEST(DecodeBzip2, RoundTrips) {
  struct Case {
    const char* name;
    std::string data;
    int level;
    size_t inPiece, outPiece;
  };
  const Case cases[] = {
      {"empty", "", 9, kWhole, kWhole},
      {"empty, 1-byte pieces", "", 9, 1, 1},
      {"one byte", "x", 1, kWhole, 1},
      {"small text", zt::textData(5000), 9, kWhole, kWhole},
      {"runs of one byte", std::string(300000, 'a'), 1, 3, 4096},
      {"text in many blocks, 1 MiB rooms", zt::textData(6 * kMiB), 1, 32 * kMiB, kMiB},
      {"random in odd pieces", zt::randomData(3 * kMiB + 17, 7), 9, 65537, 99991},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = bz2(c.data, c.level);
    const Outcome o = drive(stream + kTrailer, c.inPiece, c.outPiece);
    EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
    EXPECT_EQ(o.inUsed, stream.size()) << "next_in must stand right after the stream";
    EXPECT_TRUE(o.out == c.data) << "output of " << o.out.size() << " bytes differs";
  }
}

// The same bytes and the same end whatever the pieces: 1-byte pieces, odd ones, ones that
// end on the output's exact size (the end then comes on a call with nothing left to give).
TEST(DecodeBzip2, EverySplitGivesTheSameBytes) {
  const std::string data = zt::textData(150000, 3);  // two blocks at level 1
  const std::string stream = bz2(data, 1);
  const size_t inPieces[] = {1, 2, 7, 4093, stream.size() - 1, kWhole};
  const size_t outPieces[] = {1, 3, 4096, data.size() - 1, data.size(), kWhole};
  for (size_t in : inPieces) {
    for (size_t out : outPieces) {
      SCOPED_TRACE("in " + std::to_string(in) + ", out " + std::to_string(out));
      const Outcome o = drive(stream + kTrailer, in, out);
      EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
      EXPECT_EQ(o.inUsed, stream.size());
      EXPECT_TRUE(o.out == data);
    }
  }
}

// A stream cut anywhere wants more input: kOk with everything taken, and every block that
// is whole given out, also through small rooms; once only the end-of-stream marker and the
// stream's CRC are missing, that is all of the data. Blocks go out only when whole, so the
// output is a true prefix.
TEST(DecodeBzip2, CutStreamWantsMore) {
  const std::string data = zt::textData(250000, 5);  // three blocks at level 1
  const std::string stream = bz2(data, 1);
  constexpr size_t kTailSize = 10;  // 48-bit end-of-stream marker and 32-bit CRC
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    if (cut > 64 && cut + 64 < stream.size() && cut % 997 != 0) continue;  // all at the edges
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string part = stream.substr(0, cut);
    const Outcome o = drive(part, 4096, 1000);
    ASSERT_EQ(o.result, DecodeResult::kOk) << o.message;
    EXPECT_EQ(o.inUsed, cut);
    EXPECT_TRUE(o.out == drive(part, kWhole, kWhole).out);
    EXPECT_TRUE(cut + kTailSize < stream.size() ? isPrefix(o.out, data) : o.out == data);
  }
}

// Every byte of a stream turned over, and headers no bzip2 writer makes: an error in
// libbz2's words. A block's CRC is checked once its output is out, so a damaged block may
// give out more bytes than the original had (many times as many), but never more than a
// block of the header's size can expand to.
TEST(DecodeBzip2, DamageIsAnError) {
  const std::string data = zt::textData(12000, 9);
  const std::string stream = bz2(data, 1);
  constexpr size_t kBlockOutMax = 100000 * 52;  // 100k symbols, 4 + 255 bytes per 5 of them
  for (size_t i = 0; i < stream.size(); ++i) {
    std::string bad = stream;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    const Outcome o = drive(bad + kTrailer, 4096, 65536);
    SCOPED_TRACE("byte " + std::to_string(i) + " flipped");
    // A few bits of a block's coding tables can change without changing what it decodes
    // to; the block's CRC still holds then, and so does the output.
    if (o.result == DecodeResult::kEnd) {
      EXPECT_TRUE(o.out == data);
      EXPECT_EQ(o.inUsed, stream.size());
      continue;
    }
    ASSERT_EQ(o.result, DecodeResult::kError);
    EXPECT_FALSE(o.message.empty());
    EXPECT_LE(o.out.size(), kBlockOutMax);
  }
  struct Case {
    const char* name;
    std::string stream;
    const char* message;
  };
  const std::string body = stream.substr(4);
  std::string midBlock = stream;
  midBlock[stream.size() / 2] ^= 0x10;
  const Case cases[] = {
      {"not bzip2 at all", "PK\x03\x04" + body, "bad magic: not a bzip2 stream"},
      {"block size digit 0", "BZh0" + body, "bad magic: not a bzip2 stream"},
      {"block size digit past 9", "BZh:" + body, "bad magic: not a bzip2 stream"},
      {"one bit wrong inside the block", midBlock, "data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = drive(c.stream, kWhole, kWhole);
    EXPECT_EQ(o.result, DecodeResult::kError);
    EXPECT_EQ(o.message, c.message);
  }
}

// Entries that real ZIP writers made with bzip2, decoded from their local header's data with
// the rest of the archive behind it. Each writer is skipped where it is not installed.
struct Writer {
  const char* tool;
  const char* command;  // run in a scratch directory holding f.txt; writes a.zip
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.tool; }

class DecodeBzip2Writer : public testing::TestWithParam<Writer> {};

TEST_P(DecodeBzip2Writer, EntryDecodes) {
  const Writer& w = GetParam();
  if (std::system(("command -v " + std::string(w.tool) + " > /dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << w.tool << " is not installed";
  const std::string data = zt::textData(2 * kMiB + 5, 11);
  zt::Scratch s;
  zt::writeFile(s / "f.txt", data);
  const std::string cmd = "cd '" + s.dir().string() + "' && " + w.command;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string zip = zt::readFile(s / "a.zip");
  const FirstEntry e = firstEntry(zip);
  ASSERT_EQ(e.method, kMethodBzip2);
  const Outcome o = drive(zip.substr(e.dataAt), 65536, 1 << 16);
  EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
  EXPECT_EQ(o.inUsed, e.compSize);
  EXPECT_TRUE(o.out == data);
}

INSTANTIATE_TEST_SUITE_P(
    , DecodeBzip2Writer,
    testing::Values(
        Writer{"python3", "python3 -c \"import zipfile; z = zipfile.ZipFile('a.zip', 'w', "
                          "zipfile.ZIP_BZIP2); z.write('f.txt'); z.close()\""},
        Writer{"zip", "zip -q -Z bzip2 a.zip f.txt"},
        Writer{"7zz", "7zz a -tzip -mm=BZip2 a.zip f.txt > /dev/null"}),
    [](const testing::TestParamInfo<Writer>& i) { return std::string(i.param.tool); });

}  // namespace
