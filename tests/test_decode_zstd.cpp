// test_decode_zstd.cpp - the zstd decoder through its factory: round trips under every split
// of input and output, where it leaves next_in, pauses, damage, cuts, the window limit, and
// frames the zstd tool writes. Frames come from libzstd's encoder at test time.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "harness.h"
#include "zip_builder.h"

namespace {

// Bytes the frame is followed by in most runs, as a data descriptor or the next record
// follows an entry's data: the decoder must stop in front of them.
const std::string kTrailer = "PK\x07\x08trailing";

constexpr size_t kWhole = size_t{1} << 20;  // more than the inputs and outputs it is used for
constexpr size_t kMiB = size_t{1} << 20;

struct FrameOpts {
  int level = 3;
  bool checksum = true;     // as the zstd tool writes by default
  bool contentSize = true;  // false: as a streaming writer that does not know the size
  size_t blockEvery = 0;    // end a block after every so many bytes (a flush), 0: never
};

std::string zst(const std::string& data, const FrameOpts& f = {}) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, f.level);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, f.checksum);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, f.contentSize);
  ZSTD_CCtx_setPledgedSrcSize(c.get(), data.size());
  std::string out(ZSTD_compressBound(data.size()) + data.size() / 64 + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  const size_t piece = f.blockEvery ? f.blockEvery : data.size();
  size_t at = 0, rc;
  do {
    const size_t n = std::min(piece, data.size() - at);
    ZSTD_inBuffer in{data.data() + at, n, 0};
    at += n;
    rc = ZSTD_compressStream2(c.get(), &o, &in, at == data.size() ? ZSTD_e_end : ZSTD_e_flush);
    EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
  } while (at < data.size());
  EXPECT_EQ(rc, 0u) << "output left in the encoder";
  out.resize(o.pos);
  return out;
}

// A frame made by hand: magic, frame header descriptor, window descriptor or content size,
// and one raw last block holding `content` (block header: last-block bit, type 0, size).
std::string handFrame(const std::string& header, const std::string& content) {
  const uint32_t block = 1 | static_cast<uint32_t>(content.size()) << 3;
  std::string f = "\x28\xB5\x2F\xFD" + header;
  f += {char(block), char(block >> 8), char(block >> 16)};
  return f + content;
}

std::unique_ptr<Decoder> fresh() {
  auto d = makeZstdDecoder(DecoderParams{kMethodZstd});
  EXPECT_TRUE(d) << "no decoder";
  return d;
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
Outcome drive(Decoder& d, const std::string& in, size_t inPiece, size_t outPiece) {
  Outcome o;
  std::vector<unsigned char> room(outPiece), piece;
  size_t at = 0;  // piece[at..] is handed and not yet taken
  for (;;) {
    if (at == piece.size()) {
      const size_t n = std::min(inPiece, in.size() - o.inUsed);
      piece.assign(in.begin() + o.inUsed, in.begin() + o.inUsed + n);
      at = 0;
    }
    DecodeIo io{piece.data() + at, piece.size() - at, room.data(), outPiece};
    o.result = d.decode(io);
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
  o.message = d.message();
  unsigned char byte = 0;
  DecodeIo again{&byte, 1, room.data(), outPiece};
  EXPECT_EQ(d.decode(again), o.result) << "the end or the error sticks";
  EXPECT_EQ(again.avail_in, 1u);
  EXPECT_EQ(again.avail_out, outPiece);
  return o;
}

Outcome drive(const std::string& in, size_t inPiece, size_t outPiece) {
  auto d = fresh();
  return d ? drive(*d, in, inPiece, outPiece) : Outcome{};
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

TEST(DecodeZstd, RoundTrips) {
  // A skippable frame, as pzstd puts in front of its frames: magic 0x184D2A5x, size, payload.
  const std::string skippable = std::string("\x5E\x2A\x4D\x18\x03\x00\x00\x00", 8) + "abc";
  const std::string text = zt::textData(300000, 2);
  struct Case {
    const char* name;
    std::string data, frame;  // frame: the stream the entry holds, ending with data's frame
    size_t inPiece, outPiece;
    std::string after = kTrailer;
  };
  const Case cases[] = {
      {"empty", "", zst(""), kWhole, kWhole},
      {"empty, 1-byte pieces", "", zst(""), 1, 1},
      {"one byte", "x", zst("x"), kWhole, 1},
      {"text in many blocks, 1 MiB rooms", zt::textData(6 * kMiB),
       zst(zt::textData(6 * kMiB)), 32 * kMiB, kMiB},
      {"random in odd pieces", zt::randomData(3 * kMiB + 17, 7),
       zst(zt::randomData(3 * kMiB + 17, 7)), 65537, 99991},
      {"no content size, no checksum", text,
       zst(text, {.checksum = false, .contentSize = false}), 4096, 4096},
      {"many small blocks", text, zst(text, {.blockEvery = 1000}), 3, 777},
      {"a skippable frame in front", text, skippable + zst(text), 5, 65536},
      {"a second frame after it is left alone", text, zst(text), 7, 65536, zst("more")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = drive(c.frame + c.after, c.inPiece, c.outPiece);
    EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
    EXPECT_EQ(o.inUsed, c.frame.size()) << "next_in must stand right after the frame";
    EXPECT_TRUE(o.out == c.data) << "output of " << o.out.size() << " bytes differs";
  }
}

// The same bytes and the same end whatever the pieces: 1-byte pieces, odd ones, rooms that
// end one byte short of the output (the library then holds back the frame's last input byte
// until the output is out) or on its exact size (the end comes on a call with nothing to
// give).
TEST(DecodeZstd, EverySplitGivesTheSameBytes) {
  const std::string data = zt::textData(300000, 3);  // three blocks
  const std::string frame = zst(data);
  const size_t inPieces[] = {1, 2, 7, 4093, frame.size() - 1, kWhole};
  const size_t outPieces[] = {1, 3, 4096, data.size() - 1, data.size(), kWhole};
  for (size_t in : inPieces) {
    for (size_t out : outPieces) {
      SCOPED_TRACE("in " + std::to_string(in) + ", out " + std::to_string(out));
      const Outcome o = drive(frame + kTrailer, in, out);
      EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
      EXPECT_EQ(o.inUsed, frame.size());
      EXPECT_TRUE(o.out == data);
    }
  }
}

// A frame cut anywhere wants more input: kOk with everything taken, and every block that is
// whole given out, also through rooms so small that the input runs out while a decoded block
// still waits in the library (with only the checksum missing, that is all of the data).
// Calls with no input in between change nothing (libzstd fails a stream that is called
// without progress too often), and the rest, when it comes, finishes the frame.
TEST(DecodeZstd, CutFrameWantsMoreAndResumes) {
  const std::string data = zt::textData(400000, 5);
  const std::string frame = zst(data);
  constexpr size_t kChecksumSize = 4;
  constexpr int kIdleCalls = 40;
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    if (cut > 32 && cut + 32 < frame.size() && cut % 499 != 0) continue;  // every byte at the edges
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string part = frame.substr(0, cut);
    auto d = fresh();
    ASSERT_TRUE(d);
    const Outcome head = drive(*d, part, 4096, 1000);
    ASSERT_EQ(head.result, DecodeResult::kOk) << head.message;
    EXPECT_EQ(head.inUsed, cut);
    EXPECT_TRUE(head.out == drive(part, kWhole, kWhole).out);
    EXPECT_TRUE(cut + kChecksumSize < frame.size() ? isPrefix(head.out, data) : head.out == data);
    unsigned char room[16];
    for (int i = 0; i < kIdleCalls; ++i) {
      DecodeIo idle{nullptr, 0, room, sizeof room};
      ASSERT_EQ(d->decode(idle), DecodeResult::kOk) << d->message();
      ASSERT_EQ(idle.avail_out, sizeof room);
    }
    const Outcome tail = drive(*d, frame.substr(cut) + kTrailer, 4096, 65536);
    EXPECT_EQ(tail.result, DecodeResult::kEnd) << tail.message;
    EXPECT_EQ(tail.inUsed, frame.size() - cut);
    EXPECT_TRUE(head.out + tail.out == data);
  }
}

// Every byte of a frame turned over: an error in libzstd's words; or, where the damage makes
// a block longer than what is left, kOk wanting more; or, where it lies in bits that do not
// change the output, the true end and the true output. The frame's content size bounds the
// output in every case.
TEST(DecodeZstd, DamageIsAnError) {
  const std::string data = zt::textData(30000, 9);
  const std::string frame = zst(data, {.blockEvery = 7000});  // five blocks
  for (size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i) + " flipped");
    std::string bad = frame;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    const Outcome o = drive(bad + kTrailer, 65536, 65536);
    EXPECT_LE(o.out.size(), data.size());
    if (o.result == DecodeResult::kEnd) {
      EXPECT_TRUE(o.out == data);
      EXPECT_EQ(o.inUsed, frame.size());
    } else if (o.result == DecodeResult::kOk) {
      EXPECT_EQ(o.inUsed, bad.size() + kTrailer.size());
    } else {
      EXPECT_FALSE(o.message.empty());
    }
  }
  std::string badCheck = frame;
  badCheck.back() ^= 1;
  struct Case {
    const char* name;
    std::string frame;
    const char* message;
  };
  const Case cases[] = {
      {"not a zstd frame", "PK\x03\x04" + frame.substr(4), "Unknown frame descriptor"},
      {"reserved header bit set", handFrame("\x08\x88", "abc"), "Unsupported frame parameter"},
      {"checksum wrong", badCheck, "Restored data doesn't match checksum"},
      {"a dictionary the entry cannot have", handFrame("\x01\x88\x07", "abc"),
       "Dictionary mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = drive(c.frame, kWhole, kWhole);
    EXPECT_EQ(o.result, DecodeResult::kError);
    EXPECT_EQ(o.message, c.message);
  }
}

// A frame header asks for its window before any data; past 128 MiB the decoder refuses
// rather than allocate it. Window descriptor: exponent (log - 10) in the top five bits, then
// eighths in the low three; a single-segment frame's window is its content size.
TEST(DecodeZstd, WindowLimit) {
  const char* const kRefused = "Frame requires too much memory for decoding";
  struct Case {
    const char* name;
    std::string header;  // frame header descriptor and what follows it
    const char* message;  // nullptr: decodes
  };
  const Case cases[] = {
      {"window 1 KiB", std::string("\x00\x00", 2), nullptr},
      {"window 128 MiB, at the limit", std::string("\x00\x88", 2), nullptr},
      {"window 144 MiB", std::string("\x00\x89", 2), kRefused},
      {"window 256 MiB", std::string("\x00\x90", 2), kRefused},
      {"window 3.75 TiB, the largest a header can name", std::string("\x00\xFF", 2), kRefused},
      {"single segment of 1 TiB", std::string("\xE0\x00\x00\x00\x00\x00\x01\x00\x00", 9),
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = drive(handFrame(c.header, "abc") + kTrailer, kWhole, kWhole);
    if (!c.message) {
      EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
      EXPECT_EQ(o.out, "abc");
      continue;
    }
    EXPECT_EQ(o.result, DecodeResult::kError);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.out, "");
  }
}

// Frames the zstd tool writes. No ZIP writer at hand writes zstd entries (7-Zip refuses to,
// Info-ZIP zip and this Python predate them), so the tool's frames stand in for their data.
// Reading from a pipe, the tool cannot shrink the window to the input, so --long=N puts
// window N in the header.
TEST(DecodeZstd, ZstdTool) {
  if (std::system("command -v zstd > /dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd tool";
  const std::string data = zt::textData(2 * kMiB + 5, 11);
  struct Case {
    const char* name;
    const char* command;  // run in a scratch directory holding f.txt; writes f.zst
    const char* message;  // nullptr: decodes
  };
  const Case cases[] = {
      {"default", "zstd -q -c f.txt > f.zst", nullptr},
      {"window 128 MiB", "zstd -q -c --long=27 < f.txt > f.zst", nullptr},
      {"window 256 MiB", "zstd -q -c --long=28 < f.txt > f.zst",
       "Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::Scratch s;
    zt::writeFile(s / "f.txt", data);
    const std::string cmd = "cd '" + s.dir().string() + "' && " + c.command;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string frame = zt::readFile(s / "f.zst");
    const Outcome o = drive(frame + kTrailer, 65536, kMiB);
    if (c.message) {
      EXPECT_EQ(o.result, DecodeResult::kError);
      EXPECT_EQ(o.message, c.message);
      continue;
    }
    EXPECT_EQ(o.result, DecodeResult::kEnd) << o.message;
    EXPECT_EQ(o.inUsed, frame.size());
    EXPECT_TRUE(o.out == data);
  }
}

}  // namespace
