// decode_bzip2.cpp - the decoder for method 12: one bzip2 stream through libbz2, from its
// "BZh" header to its end-of-stream marker. Reading the archive, checking the CRC-32 and
// writing the output are left to the entry loop.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "decoder.h"

namespace {

// libbz2 counts input and room in unsigned int; a larger piece goes in slices of this size.
constexpr size_t kBzSliceMax = UINT_MAX;

// libbz2 says what went wrong only by a code; these are its meanings, in its manual's terms.
const char* bzMessage(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "data error";  // a CRC mismatch or an impossible block
    case BZ_DATA_ERROR_MAGIC: return "bad magic: not a bzip2 stream";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "parameter error";
    case BZ_SEQUENCE_ERROR: return "sequence error";
    case BZ_CONFIG_ERROR: return "libbz2 configuration error";
    default: return "unexpected libbz2 result";
  }
}

// The libbz2 stream, set up by open() and ended on every path. libbz2 keeps a pointer back
// to the bz_stream it was set up with, so the object stays where it was made.
struct BzStream {
  bz_stream s{};
  bool live = false;

  BzStream() = default;
  BzStream(const BzStream&) = delete;
  BzStream& operator=(const BzStream&) = delete;
  ~BzStream() {
    if (live) BZ2_bzDecompressEnd(&s);
  }
  // small = 0: the fast decoder. Its state is fixed by the block size digit of the header,
  // at most 100k * 9 * 4 bytes plus tables (about 3.7 MB), far under kDecoderMemLimit, so
  // no header can make it ask for more.
  bool open() { return live = BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
};

class Bzip2Decoder final : public Decoder {
 public:
  bool open() { return strm_.open(); }

  // An entry holds one bzip2 stream. libbz2 takes input a byte at a time as its bit reader
  // needs it, and the stream's last bits (the combined CRC) lie in its last byte, so at
  // BZ_STREAM_END next_in stands exactly after the stream; the end comes only once every
  // block has been written out.
  DecodeResult decode(DecodeIo& io) override {
    while (state_ == DecodeResult::kOk) {
      const unsigned inSlice = static_cast<unsigned>(std::min(io.avail_in, kBzSliceMax));
      const unsigned outSlice = static_cast<unsigned>(std::min(io.avail_out, kBzSliceMax));
      bz_stream& s = strm_.s;
      s.next_in = const_cast<char*>(reinterpret_cast<const char*>(io.next_in));
      s.avail_in = inSlice;
      s.next_out = reinterpret_cast<char*>(io.next_out);
      s.avail_out = outSlice;
      const int rc = BZ2_bzDecompress(&s);
      const size_t took = inSlice - s.avail_in, made = outSlice - s.avail_out;
      io.next_in += took;
      io.avail_in -= took;
      io.next_out += made;
      io.avail_out -= made;
      if (rc == BZ_STREAM_END) {
        state_ = DecodeResult::kEnd;
      } else if (rc != BZ_OK) {
        message_ = bzMessage(rc);
        state_ = DecodeResult::kError;
      } else if (io.avail_in == 0 || io.avail_out == 0 || (took == 0 && made == 0)) {
        break;  // wants more input or more room (a slice boundary goes round again)
      }
    }
    return state_;
  }

  const char* message() const override { return message_; }

 private:
  BzStream strm_;
  DecodeResult state_ = DecodeResult::kOk;  // kEnd and kError stick
  const char* message_ = "";
};

}  // namespace

std::unique_ptr<Decoder> makeBzip2Decoder(const DecoderParams&) {
  std::unique_ptr<Bzip2Decoder> d(new (std::nothrow) Bzip2Decoder);
  if (!d || !d->open()) return nullptr;
  return d;
}
