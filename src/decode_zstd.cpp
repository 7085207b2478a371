// decode_zstd.cpp - the decoder for methods 93 and 20 (the number early writers used): one
// Zstandard frame through libzstd's streaming decoder, under the window limit. Reading the
// archive, checking the CRC-32 and writing the output are left to the entry loop.
#include <zstd.h>

#include <cstring>
#include <new>

#include "decoder.h"

namespace {

// The largest window a frame may ask for: 2^27 bytes, kDecoderMemLimit. A frame header
// names its window (or, for a single-segment frame, its content size) before any data, and
// the library would allocate that much; past this it refuses with "Frame requires too much
// memory for decoding". A frame at the limit costs the window plus about half a MiB of
// block buffers and tables.
constexpr int kZstdWindowLogMax = 27;
constexpr int kZstdWindowLogMin = 10;  // the format's smallest window, 1 KiB
static_assert((uint64_t{1} << kZstdWindowLogMax) == kDecoderMemLimit);

// Skippable frames (magic 0x184D2A50 to 0x184D2A5F, little-endian) carry no data; the
// library passes over them and reports a finished frame.
constexpr size_t kMagicSize = 4;
constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DctxPtr = std::unique_ptr<ZSTD_DCtx, DctxFree>;

class ZstdDecoder final : public Decoder {
 public:
  // A lower limit allows the largest window (a power of two) within it.
  bool open(uint64_t limit) {
    int windowLog = kZstdWindowLogMax;
    while (windowLog > kZstdWindowLogMin && (uint64_t{1} << windowLog) > limit) windowLog--;
    dctx_.reset(ZSTD_createDCtx());
    return dctx_ && !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, windowLog));
  }

  DecodeResult decode(DecodeIo& io) override {
    while (state_ == DecodeResult::kOk) {
      // With no input the library has something to give only if the last call filled the
      // room. Calling it for nothing counts as a stalled stream, which it fails after a few
      // times in a row.
      if (io.avail_out == 0 || (io.avail_in == 0 && !mayHoldOutput_)) break;
      const size_t inBefore = io.avail_in, outBefore = io.avail_out;
      const size_t rc = step(io);
      if (ZSTD_isError(rc)) {
        message_ = ZSTD_getErrorName(rc);
        state_ = DecodeResult::kError;
      } else if (rc == 0) {
        frameDone();
      } else if (io.avail_in == inBefore && io.avail_out == outBefore) {
        break;
      }
    }
    return state_;
  }

  const char* message() const override { return message_; }

 private:
  // One call of the library over the whole piece. It stops with all input taken, with the
  // room full, or at the frame's end; it reads no byte past a frame. When a frame's last
  // block is in but its output does not fit, it hands back the frame's last input byte and
  // takes it again once the output is out, so a finished frame always leaves next_in right
  // after the frame.
  size_t step(DecodeIo& io) {
    ZSTD_inBuffer in{io.next_in, io.avail_in, 0};
    ZSTD_outBuffer out{io.next_out, io.avail_out, 0};
    const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
    noteMagic(io.next_in, in.pos);
    io.next_in += in.pos;
    io.avail_in -= in.pos;
    io.next_out += out.pos;
    io.avail_out -= out.pos;
    mayHoldOutput_ = out.pos == out.size;
    return rc;
  }

  // Keeps the first bytes of the frame being read, to tell a skippable frame at its end.
  void noteMagic(const unsigned char* taken, size_t n) {
    const size_t want = kMagicSize - magicLen_;
    const size_t copy = n < want ? n : want;
    std::memcpy(magic_ + magicLen_, taken, copy);
    magicLen_ += copy;
  }

  // An entry holds one frame: the stream ends with the first frame that is not skippable
  // (its output all given out, since the library reports a frame finished only then).
  void frameDone() {
    const uint32_t magic = uint32_t{magic_[0]} | uint32_t{magic_[1]} << 8 |
                           uint32_t{magic_[2]} << 16 | uint32_t{magic_[3]} << 24;
    if (magicLen_ == kMagicSize && (magic & kSkippableMagicMask) == kSkippableMagic) {
      magicLen_ = 0;
      return;
    }
    state_ = DecodeResult::kEnd;
  }

  DctxPtr dctx_;
  DecodeResult state_ = DecodeResult::kOk;  // kEnd and kError stick
  const char* message_ = "";
  bool mayHoldOutput_ = false;
  unsigned char magic_[kMagicSize] = {};
  size_t magicLen_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeZstdDecoder(const DecoderParams& p) {
  std::unique_ptr<ZstdDecoder> d(new (std::nothrow) ZstdDecoder);
  if (!d || !d->open(p.memLimit)) return nullptr;
  return d;
}
