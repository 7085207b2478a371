// test_decode_lzma.cpp - the LZMA (method 14) and xz (method 95) decoders through their
// factories, on data from liblzma's encoders made here and, where installed, on entries that
// Python's zipfile and 7-Zip write.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "decoder.h"
#include "harness.h"
#include "zip_builder.h"

// gtest's name for a result (found by argument-dependent lookup, so beside the enum).
static void PrintTo(DecodeResult r, std::ostream* os) {
  *os << (r == DecodeResult::kOk ? "kOk" : r == DecodeResult::kEnd ? "kEnd" : "kError");
}

namespace {

using zt::randomData;
using zt::textData;

constexpr uint16_t kFlagEndMarker = 0x0002;
constexpr uint16_t kFlagDescriptor = 0x0008;
// A piece of "all there is": the whole input, or room for more than any data here.
constexpr size_t kWhole = SIZE_MAX;
constexpr size_t kWholeRoom = size_t{8} << 20;
// Preset 0 asks for a dictionary of 256 KiB instead of 8 MiB: for tests that make many
// decoders of small data.
constexpr uint32_t kSmallPreset = 0;
// What follows an entry's data in a streamed entry: a data descriptor.
const std::string kTrailer = std::string("PK\x07\x08", 4) + std::string(12, '\x5a');

// ---- fixtures -------------------------------------------------------------------------

std::string runEncoder(lzma_stream& s, const std::string& data) {
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  lzma_ret r;
  do {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    r = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
  } while (r == LZMA_OK);
  EXPECT_EQ(r, LZMA_STREAM_END);
  lzma_end(&s);
  return out;
}

// Raw LZMA1 data, ending with the end marker or not (then only the size ends it).
std::string lzmaRaw(const std::string& data, bool marker, uint32_t preset, uint32_t* dict) {
  lzma_options_lzma opt;
  EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
  opt.ext_flags = marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  *dict = opt.dict_size;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
  return runEncoder(s, data);
}

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The header ZIP puts before method 14's raw data: SDK version, properties size, properties.
std::string zipLzmaHeader(uint32_t dict, unsigned lc = 3, unsigned lp = 0, unsigned pb = 2,
                          unsigned propsLen = 5) {
  return std::string("\x10\x02", 2) + le(propsLen, 2) + static_cast<char>((pb * 5 + lp) * 9 + lc) +
         le(dict, 4);
}

std::string zipLzma(const std::string& data, bool marker, uint32_t preset = 6) {
  uint32_t dict;
  std::string raw = lzmaRaw(data, marker, preset, &dict);
  return zipLzmaHeader(dict) + raw;
}

std::string xzOf(const std::string& data, lzma_check check = LZMA_CHECK_CRC64, uint32_t preset = 6) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t n = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, check, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &n, out.size()),
            LZMA_OK);
  out.resize(n);
  return out;
}

// An xz stream whose block header asks for a dictionary of `dict` bytes: the block header is
// decoded, given the new dictionary size and encoded again with its CRC-32.
std::string xzWithDict(const std::string& data, uint32_t dict) {
  std::string xz = xzOf(data, LZMA_CHECK_CRC32);
  auto* hdr = reinterpret_cast<uint8_t*>(xz.data()) + LZMA_STREAM_HEADER_SIZE;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = LZMA_CHECK_CRC32;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(hdr[0]);
  EXPECT_EQ(lzma_block_header_decode(&block, nullptr, hdr), LZMA_OK);
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dict;
  uint32_t size = block.header_size;
  EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
  EXPECT_EQ(block.header_size, size);
  EXPECT_EQ(lzma_block_header_encode(&block, hdr), LZMA_OK);
  lzma_filters_free(filters, nullptr);
  return xz;
}

// An xz stream whose header has `flags` in its first stream-flags byte (reserved, 0 in
// every stream liblzma knows), with the header's CRC-32 made right again.
std::string xzWithFlags(const std::string& data, uint8_t flags) {
  std::string xz = xzOf(data);
  xz[6] = static_cast<char>(flags);
  uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + 6, 2, 0);
  return xz.replace(8, 4, le(crc, 4));
}

DecoderParams lzmaParams(uint16_t flags, bool sizeKnown, uint64_t size) {
  DecoderParams p;
  p.method = kMethodLzma;
  p.flags = flags;
  p.uncompSize = sizeKnown ? size : 0;
  p.uncompSizeKnown = sizeKnown;
  return p;
}

DecoderParams xzParams() {
  DecoderParams p;
  p.method = kMethodXz;
  return p;
}

// ---- driving a decoder ----------------------------------------------------------------

// How the caller hands out input and room: the first input piece, the later ones, the room.
struct Pieces {
  size_t first, rest, room;
};

struct Decoded {
  DecodeResult last = DecodeResult::kOk;
  std::string out;
  size_t taken = 0;
  size_t calls = 0;
  std::string msg;
};

// Feeds `in` in pieces until the decoder ends, fails or can do nothing more, checking the
// contract on every call: pointers advance with the counts, kOk means all input was taken or
// the room is full, taken input may be overwritten, and an end or error is sticky.
Decoded drive(Decoder& d, const std::string& in, Pieces pc) {
  Decoded run;
  std::vector<unsigned char> piece, room(std::min(pc.room, kWholeRoom));
  for (;;) {
    size_t n = std::min(run.calls == 0 ? pc.first : pc.rest, in.size() - run.taken);
    piece.assign(in.begin() + run.taken, in.begin() + run.taken + n);
    DecodeIo io{piece.data(), n, room.data(), room.size()};
    run.last = d.decode(io);
    ++run.calls;
    size_t took = n - io.avail_in, made = room.size() - io.avail_out;
    EXPECT_EQ(io.next_in, piece.data() + took);
    EXPECT_EQ(io.next_out, room.data() + made);
    if (run.last == DecodeResult::kOk) {
      EXPECT_TRUE(io.avail_in == 0 || io.avail_out == 0);
    }
    std::fill(piece.begin(), piece.begin() + took, 0xEE);
    run.out.append(reinterpret_cast<char*>(room.data()), made);
    run.taken += took;
    bool inputLeft = run.taken < in.size();
    if (run.last != DecodeResult::kOk || (took == 0 && made == 0 && (n > 0 || !inputLeft))) break;
  }
  run.msg = d.message();
  if (run.last != DecodeResult::kOk) {
    unsigned char more[4] = {'P', 'K', 3, 4}, out[16];
    DecodeIo io{more, sizeof more, out, sizeof out};
    EXPECT_EQ(d.decode(io), run.last);
    EXPECT_EQ(io.avail_in, sizeof more);
    EXPECT_EQ(io.avail_out, sizeof out);
  }
  return run;
}

Decoded driveNew(const DecoderParams& p, const std::string& in, Pieces pc) {
  auto d = p.method == kMethodXz ? makeXzDecoder(p) : makeLzmaDecoder(p);
  EXPECT_NE(d, nullptr);
  if (!d) return {};
  return drive(*d, in, pc);
}

const std::vector<Pieces> kSmallSplits = {
    {1, 1, 1}, {1, 1, kWhole}, {kWhole, kWhole, 1}, {3, 7, 5}, {7, 3, 4096}, {10, 10, 3}, {kWhole, kWhole, kWhole}};
const std::vector<Pieces> kLargeSplits = {{4093, 4093, 65521}, {1 << 20, 1 << 20, 3 << 20}, {kWhole, kWhole, 32 << 20}};

std::string largeData() { return textData(3 << 20, 7) + randomData(1 << 20, 8) + textData(2 << 20, 9); }

// ---- LZMA -----------------------------------------------------------------------------

// The ways an entry's LZMA data can end that the decoder can see: a marker under bit 1, with
// the size known (sized entry) or not (streamed entry); no marker, the known size ending it.
struct LzmaMode {
  const char* name;
  bool marker;
  uint16_t flags;
  bool sizeKnown;
};
const LzmaMode kEndingModes[] = {
    {"marker, bit 1, size known", true, kFlagEndMarker, true},
    {"marker, bit 1, streamed", true, kFlagEndMarker | kFlagDescriptor, false},
    {"no marker, size known", false, 0, true},
};

TEST(DecodeLzma, RoundTripAnySplitEndsAtTheStreamsEnd) {
  struct Data {
    const char* name;
    std::string bytes;
    const std::vector<Pieces>* splits;
  };
  const Data datas[] = {{"empty", "", &kSmallSplits},
                        {"one byte", "x", &kSmallSplits},
                        {"text", textData(20000, 3), &kSmallSplits},
                        {"large", largeData(), &kLargeSplits}};
  for (const auto& m : kEndingModes) {
    for (const auto& data : datas) {
      std::string stream = zipLzma(data.bytes, m.marker, data.bytes.size() > 100000 ? 1 : 6);
      for (const auto& pc : *data.splits) {
        SCOPED_TRACE(std::string(m.name) + ", " + data.name + ", pieces " + std::to_string(pc.first) + "/" +
                     std::to_string(pc.rest) + "/" + std::to_string(pc.room));
        Decoded r = driveNew(lzmaParams(m.flags, m.sizeKnown, data.bytes.size()), stream + kTrailer, pc);
        EXPECT_EQ(r.last, DecodeResult::kEnd) << r.msg;
        EXPECT_TRUE(r.out == data.bytes) << r.out.size() << " bytes out of " << data.bytes.size();
        EXPECT_EQ(r.taken, stream.size());
        if (pc.room < data.bytes.size()) {
          EXPECT_GE(r.calls, data.bytes.size() / pc.room);
        }
      }
    }
  }
}

// Two pieces, cut at every offset: inside the header, the data, and the last bytes where
// the size is reached and the marker (or none) follows.
TEST(DecodeLzma, TwoPiecesCutAtEveryOffset) {
  std::string data = textData(3000, 4) + randomData(200, 5);
  for (const auto& m : kEndingModes) {
    std::string stream = zipLzma(data, m.marker, kSmallPreset);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(std::string(m.name) + ", cut at " + std::to_string(cut));
      Decoded r = driveNew(lzmaParams(m.flags, m.sizeKnown, data.size()), stream + kTrailer, {cut, kWhole, 1 << 16});
      ASSERT_EQ(r.last, DecodeResult::kEnd) << r.msg;
      ASSERT_TRUE(r.out == data);
      ASSERT_EQ(r.taken, stream.size());
    }
  }
}

// A writer that puts a marker after the data but leaves bit 1 clear: the known size ends the
// stream and the marker after it is taken as well. (Whole input only: liblzma 5.4 refuses
// such a marker when it arrives across two calls.)
TEST(DecodeLzma, MarkerAfterTheSizeWithoutBit1IsTaken) {
  std::string data = textData(5000, 6);
  std::string stream = zipLzma(data, true);
  Decoded r = driveNew(lzmaParams(0, true, data.size()), stream + kTrailer, {kWhole, kWhole, kWhole});
  EXPECT_EQ(r.last, DecodeResult::kEnd) << r.msg;
  EXPECT_TRUE(r.out == data);
  EXPECT_EQ(r.taken, stream.size());
}

// Neither a marker nor a size: nothing in the data says where it ends, so the decoder takes
// all it is given and never claims an end.
TEST(DecodeLzma, NoMarkerAndNoSizeDecodesUntilTheInputEnds) {
  std::string data = textData(20000, 7);
  std::string stream = zipLzma(data, false);
  for (const auto& pc : {Pieces{1, 1, 4096}, Pieces{kWhole, kWhole, kWhole}}) {
    Decoded r = driveNew(lzmaParams(kFlagDescriptor, false, 0), stream, pc);
    EXPECT_EQ(r.last, DecodeResult::kOk) << r.msg;
    EXPECT_EQ(r.taken, stream.size());
    EXPECT_TRUE(r.out.compare(0, data.size(), data) == 0);
  }
}

// Damage: a flipped byte fails with a message, a cut stream wants more input; neither yields
// more than the entry holds, and what comes out of a cut stream is the data's beginning.
TEST(DecodeLzma, DamagedAndCutData) {
  std::string data = textData(50000, 8) + randomData(2000, 9);
  for (const auto& m : kEndingModes) {
    std::string stream = zipLzma(data, m.marker);
    std::string flipped = stream;
    flipped[stream.size() / 2] ^= 0x10;
    for (const auto& pc : {Pieces{1, 1, 1}, Pieces{kWhole, kWhole, kWhole}}) {
      SCOPED_TRACE(std::string(m.name) + (pc.first == 1 ? ", bytewise" : ", whole"));
      Decoded bad = driveNew(lzmaParams(m.flags, m.sizeKnown, data.size()), flipped + kTrailer, pc);
      EXPECT_EQ(bad.last, DecodeResult::kError);
      EXPECT_STRNE(bad.msg.c_str(), "");
      EXPECT_LE(bad.out.size(), data.size());
      for (size_t keep : {size_t{4}, size_t{9}, stream.size() / 2, stream.size() - 1}) {
        Decoded cut = driveNew(lzmaParams(m.flags, m.sizeKnown, data.size()), stream.substr(0, keep), pc);
        EXPECT_EQ(cut.last, DecodeResult::kOk) << "kept " << keep << ": " << cut.msg;
        EXPECT_EQ(cut.taken, keep);
        EXPECT_TRUE(data.compare(0, cut.out.size(), cut.out) == 0) << "kept " << keep;
      }
    }
  }
}

// An entry whose data and size disagree fails once the difference shows; the output never
// goes past the size.
TEST(DecodeLzma, SizeAndDataDisagree) {
  std::string data = textData(10000, 10);
  struct Case {
    const char* name;
    bool marker;
    uint16_t flags;
    uint64_t size;
    const char* msg;
  };
  const Case cases[] = {
      {"marker, size too small", true, kFlagEndMarker, data.size() - 1, "data error: more data than the entry's size"},
      {"marker, size too large", true, kFlagEndMarker, data.size() + 1, "data error: end marker before the entry's size"},
      {"no marker, size too small", false, 0, data.size() - 100, "data error"},
      {"marker without bit 1, size too large", true, 0, data.size() + 1, "data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded r = driveNew(lzmaParams(c.flags, true, c.size), zipLzma(data, c.marker) + kTrailer, {kWhole, kWhole, kWhole});
    EXPECT_EQ(r.last, DecodeResult::kError);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_LE(r.out.size(), c.size);
  }
}

// The header: its properties checked, its dictionary held to the memory limit.
TEST(DecodeLzma, HeaderPropertiesAndMemoryLimit) {
  std::string raw = zipLzma("hello", true).substr(9);
  struct Case {
    const char* name;
    std::string header;
    const char* msg;  // nullptr: decodes
  };
  const Case cases[] = {
      {"properties size 4", zipLzmaHeader(1 << 16, 3, 0, 2, 4), "invalid LZMA header: properties size 4, expected 5"},
      {"properties size 6", zipLzmaHeader(1 << 16, 3, 0, 2, 6), "invalid LZMA header: properties size 6, expected 5"},
      {"pb 5", zipLzmaHeader(1 << 16, 0, 0, 5), "invalid LZMA properties: pb > 4"},
      {"lc 4 lp 1", zipLzmaHeader(1 << 16, 4, 1, 2), "invalid LZMA properties: lc + lp > 4"},
      {"4 GiB dictionary", zipLzmaHeader(0xFFFFFFFF),
       "memory limit exceeded: the header asks for 4096 MiB, the limit is 128 MiB"},
      {"a byte over 128 MiB", zipLzmaHeader((128u << 20) + 1),
       "memory limit exceeded: the header asks for 129 MiB, the limit is 128 MiB"},
      {"128 MiB dictionary, the limit itself", zipLzmaHeader(128u << 20), nullptr},
      {"64 MiB dictionary", zipLzmaHeader(64u << 20), nullptr},
      {"tiny dictionary", zipLzmaHeader(0), nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& pc : {Pieces{1, 1, kWhole}, Pieces{kWhole, kWhole, kWhole}}) {
      SCOPED_TRACE(c.name);
      Decoded r = driveNew(lzmaParams(kFlagEndMarker, true, 5), c.header + raw, pc);
      if (c.msg) {
        EXPECT_EQ(r.last, DecodeResult::kError);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_EQ(r.taken, 9u);
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.last, DecodeResult::kEnd) << r.msg;
        EXPECT_EQ(r.out, "hello");
      }
    }
  }
}

// ---- xz -------------------------------------------------------------------------------

TEST(DecodeXz, RoundTripAnySplitEndsAtTheFooter) {
  struct Data {
    const char* name;
    std::string bytes;
    lzma_check check;
    const std::vector<Pieces>* splits;
  };
  const Data datas[] = {{"empty, CRC64", "", LZMA_CHECK_CRC64, &kSmallSplits},
                        {"text, no check", textData(20000, 3), LZMA_CHECK_NONE, &kSmallSplits},
                        {"text, CRC32", textData(20000, 3), LZMA_CHECK_CRC32, &kSmallSplits},
                        {"text, SHA-256", textData(20000, 3), LZMA_CHECK_SHA256, &kSmallSplits},
                        {"large, CRC64", largeData(), LZMA_CHECK_CRC64, &kLargeSplits}};
  // After the stream: a descriptor, stream padding, or a second stream; none of it is taken.
  const std::string trailers[] = {kTrailer, std::string(4, '\0') + kTrailer, xzOf("second")};
  for (const auto& data : datas) {
    std::string stream = xzOf(data.bytes, data.check, data.bytes.size() > 100000 ? 1 : 6);
    for (const auto& trailer : trailers) {
      for (const auto& pc : *data.splits) {
        SCOPED_TRACE(std::string(data.name) + ", trailer of " + std::to_string(trailer.size()) + ", pieces " +
                     std::to_string(pc.first) + "/" + std::to_string(pc.rest) + "/" + std::to_string(pc.room));
        Decoded r = driveNew(xzParams(), stream + trailer, pc);
        EXPECT_EQ(r.last, DecodeResult::kEnd) << r.msg;
        EXPECT_TRUE(r.out == data.bytes) << r.out.size() << " bytes out of " << data.bytes.size();
        EXPECT_EQ(r.taken, stream.size());
      }
    }
  }
}

TEST(DecodeXz, TwoPiecesCutAtEveryOffset) {
  std::string data = textData(3000, 4) + randomData(200, 5);
  std::string stream = xzOf(data, LZMA_CHECK_CRC64, kSmallPreset);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Decoded r = driveNew(xzParams(), stream + kTrailer, {cut, kWhole, 1 << 16});
    ASSERT_EQ(r.last, DecodeResult::kEnd) << r.msg;
    ASSERT_TRUE(r.out == data);
    ASSERT_EQ(r.taken, stream.size());
  }
}

TEST(DecodeXz, DamagedCutAndHostileStreams) {
  std::string data = textData(50000, 8) + randomData(2000, 9);
  std::string stream = xzOf(data);
  auto flip = [&](size_t at) {
    std::string s = stream;
    s[at] ^= 0x10;
    return s;
  };
  struct Case {
    const char* name;
    std::string in;
    DecodeResult result;
    const char* msg;
  };
  const Case cases[] = {
      {"magic bytes", flip(0), DecodeResult::kError, "not an xz stream"},
      {"stream flags", flip(7), DecodeResult::kError, "data error"},
      {"compressed data", flip(stream.size() / 2), DecodeResult::kError, "data error"},
      {"index", flip(stream.size() - 12 - 4), DecodeResult::kError, "data error"},
      {"footer", flip(stream.size() - 1), DecodeResult::kError, "data error"},
      {"cut in the header", stream.substr(0, 5), DecodeResult::kOk, ""},
      {"cut in the data", stream.substr(0, stream.size() / 2), DecodeResult::kOk, ""},
      {"cut in the footer", stream.substr(0, stream.size() - 1), DecodeResult::kOk, ""},
      {"4 GiB dictionary", xzWithDict(data, UINT32_MAX), DecodeResult::kError,
       "memory limit exceeded: the stream asks for 4096 MiB, the limit is 128 MiB"},
      {"192 MiB dictionary, the next above the limit", xzWithDict(data, 192u << 20), DecodeResult::kError,
       "memory limit exceeded: the stream asks for 192 MiB, the limit is 128 MiB"},
      {"128 MiB dictionary, the limit itself", xzWithDict(data, 128u << 20), DecodeResult::kEnd, ""},
      {"reserved stream flags", xzWithFlags(data, 0x01), DecodeResult::kError, "unsupported options"},
  };
  for (const auto& c : cases) {
    for (const auto& pc : {Pieces{1, 1, 1}, Pieces{kWhole, kWhole, kWhole}}) {
      SCOPED_TRACE(std::string(c.name) + (pc.first == 1 ? ", bytewise" : ", whole"));
      Decoded r = driveNew(xzParams(), c.in, pc);
      EXPECT_EQ(r.last, c.result);
      if (c.result == DecodeResult::kError) {
        EXPECT_EQ(r.msg, c.msg);
      } else {
        EXPECT_EQ(r.taken, c.in.size());
      }
      EXPECT_LE(r.out.size(), data.size());
      EXPECT_TRUE(data.compare(0, r.out.size(), r.out) == 0 || c.result == DecodeResult::kError);
    }
  }
}

// ---- real writers ---------------------------------------------------------------------

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

int shell(const zt::fs::path& cwd, const std::string& cmd) {
  return std::system(("cd '" + cwd.string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
}

uint32_t get(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// The first entry of a ZIP file, from its local header: everything after the header (its
// data and what follows), with the parameters a decoder gets.
struct FirstEntry {
  DecoderParams params;
  uint32_t compSize = 0;
  std::string rest;
};

FirstEntry firstEntry(const std::string& zip) {
  FirstEntry e;
  EXPECT_EQ(get(zip, 0, 4), 0x04034b50u);
  e.params.flags = static_cast<uint16_t>(get(zip, 6, 2));
  e.params.method = static_cast<uint16_t>(get(zip, 8, 2));
  e.compSize = get(zip, 18, 4);
  e.params.uncompSizeKnown = !(e.params.flags & kFlagDescriptor);
  e.params.uncompSize = e.params.uncompSizeKnown ? get(zip, 22, 4) : 0;
  e.rest = zip.substr(30 + get(zip, 26, 2) + get(zip, 28, 2));
  return e;
}

// Each writer archives one file; its entry must decode to the file and end exactly where its
// data ends (on the data descriptor for a streamed entry).
TEST(DecodeLzma, EntriesOfRealWriters) {
  struct Writer {
    const char* name;
    const char* tool;
    const char* command;
    uint16_t method;
    uint16_t flags;  // the general-purpose bits the writer sets, of bits 1 and 3
  };
  const char* python =
      "python3 -c \"import zipfile, sys\n"
      "class Pipe:\n"
      "    def __init__(self, f): self.f = f\n"
      "    def write(self, b): return self.f.write(b)\n"
      "    def flush(self): self.f.flush()\n"
      "f = open('a.zip', 'wb')\n"
      "z = zipfile.ZipFile(Pipe(f) if sys.argv[1] == 'pipe' else f, 'w', zipfile.ZIP_LZMA)\n"
      "z.write('f.bin')\n"
      "z.close()\n"
      "f.close()\" ";
  const Writer writers[] = {
      {"zipfile", "python3", "file", kMethodLzma, kFlagEndMarker},
      {"zipfile through a pipe", "python3", "pipe", kMethodLzma, kFlagEndMarker | kFlagDescriptor},
      {"7-Zip LZMA", "7zz", "7zz a -tzip -mm=LZMA a.zip f.bin", kMethodLzma, kFlagEndMarker},
      {"7-Zip LZMA without marker", "7zz", "7zz a -tzip -mm=LZMA -meos- a.zip f.bin", kMethodLzma, 0},
      {"7-Zip xz", "7zz", "7zz a -tzip -mm=xz a.zip f.bin", kMethodXz, 0},
  };
  std::string file = textData(300000, 12) + randomData(50000, 13);
  size_t ran = 0;
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    if (!have(w.tool)) continue;
    zt::Scratch s;
    zt::writeFile(s / "f.bin", file);
    std::string cmd = std::string(w.tool) == "python3" ? std::string(python) + w.command : w.command;
    ASSERT_EQ(shell(s.dir(), cmd), 0) << cmd;
    FirstEntry e = firstEntry(zt::readFile(s / "a.zip"));
    ASSERT_EQ(e.params.method, w.method);
    EXPECT_EQ(e.params.flags & (kFlagEndMarker | kFlagDescriptor), w.flags);
    for (const auto& pc : {Pieces{1, 1, 4093}, Pieces{kWhole, kWhole, kWhole}}) {
      Decoded r = driveNew(e.params, e.rest, pc);
      EXPECT_EQ(r.last, DecodeResult::kEnd) << r.msg;
      EXPECT_TRUE(r.out == file);
      if (e.params.flags & kFlagDescriptor)
        EXPECT_EQ(e.rest.substr(r.taken, 4), std::string("PK\x07\x08", 4));
      else
        EXPECT_EQ(r.taken, e.compSize);
    }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "neither python3 nor 7zz is installed";
}

}  // namespace
