// decode_lzma.cpp - the LZMA (method 14) and xz (method 95) decoders over liblzma: the
// header ZIP puts before raw LZMA data, where each stream ends, and the memory a header may
// ask for. Reading the archive, and the entry's CRC-32, are left to the caller.
#include <lzma.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// An entry of method 14 opens with the LZMA SDK's version (2 bytes, major and minor, not
// used), the size of the properties (2 bytes, little-endian, always 5), and the properties:
// one byte for lc, lp and pb, then the dictionary size as 4 bytes little-endian. The raw
// LZMA data follows.
constexpr size_t kZipLzmaHdrLen = 9;
constexpr size_t kLzmaPropsLen = 5;
// The properties byte is (pb * 5 + lp) * 9 + lc, so it is below 9 * 5 * 5 when pb <= 4.
constexpr unsigned kPropsByteLimit = 9 * 5 * 5;
// liblzma decodes lc + lp up to 4 only (the LZMA SDK's encoders never write more).
constexpr unsigned kLcLpMax = 4;

// The one lzma_stream of a decoder, ended on every path.
struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&s); }
};

// liblzma has no texts for its results; these are the decoder's words for them (nullptr for
// a result this liblzma does not document).
const char* lzmaText(lzma_ret r) {
  switch (r) {
    case LZMA_DATA_ERROR: return "data error";
    case LZMA_FORMAT_ERROR: return "not an xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit exceeded";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    case LZMA_PROG_ERROR: return "liblzma was called wrongly";
    default: return nullptr;
  }
}

uint64_t mibRoundedUp(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// What the two decoders share: the sticky end and error, the message, one lzma_code call.
class LzmaBase : public Decoder {
 public:
  const char* message() const override { return msg_; }

 protected:
  enum class State { kRun, kEnded, kFailed };

  DecodeResult fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg_, sizeof msg_, fmt, ap);
    va_end(ap);
    state_ = State::kFailed;
    return DecodeResult::kError;
  }
  DecodeResult end() {
    state_ = State::kEnded;
    return DecodeResult::kEnd;
  }
  DecodeResult failWith(lzma_ret r) {
    const char* text = lzmaText(r);
    return text ? fail("%s", text) : fail("liblzma error %d", static_cast<int>(r));
  }
  // The limit in MiB, or in KiB where a caller of the library set it below a MiB's multiple.
  DecodeResult memlimitError(const char* who, uint64_t need) {
    const bool mib = limit_ % kMiB == 0;
    return fail("memory limit exceeded: the %s asks for %" PRIu64 " MiB, the limit is %" PRIu64 " %s", who,
                mibRoundedUp(need), mib ? limit_ / kMiB : limit_ / 1024, mib ? "MiB" : "KiB");
  }
  uint64_t limit_ = kDecoderMemLimit;

  // One lzma_code call from io's input into `room` bytes at `out`; io's input advances.
  lzma_ret run(DecodeIo& io, unsigned char* out, size_t room) {
    strm_.s.next_in = io.next_in;
    strm_.s.avail_in = io.avail_in;
    strm_.s.next_out = out;
    strm_.s.avail_out = room;
    lzma_ret r = lzma_code(&strm_.s, LZMA_RUN);
    io.next_in = strm_.s.next_in;
    io.avail_in = strm_.s.avail_in;
    return r;
  }
  // The same into io's own room, of which at most `room` bytes; io's output advances.
  lzma_ret codeInto(DecodeIo& io, size_t room) {
    lzma_ret r = run(io, io.next_out, room);
    size_t made = room - strm_.s.avail_out;
    io.next_out += made;
    io.avail_out -= made;
    return r;
  }

  State state_ = State::kRun;
  LzmaStream strm_;

 private:
  char msg_[128] = "";
};

// Method 14. How the raw LZMA data ends depends on the entry: general-purpose bit 1 says an
// end marker closes it; without the bit it ends when the entry's uncompressed size has been
// produced, and an entry whose size is not known and has no marker ends only with its data.
class LzmaDecoder final : public LzmaBase {
 public:
  explicit LzmaDecoder(const DecoderParams& p) : p_(p) { limit_ = p.memLimit; }

  DecodeResult decode(DecodeIo& io) override {
    if (state_ == State::kEnded) return DecodeResult::kEnd;
    if (state_ == State::kFailed) return DecodeResult::kError;
    if (hdrHave_ < kZipLzmaHdrLen) {
      takeHeader(io);
      if (hdrHave_ < kZipLzmaHdrLen) return DecodeResult::kOk;
      if (startStream() != DecodeResult::kOk) return DecodeResult::kError;
    }
    return pump(io);
  }

 private:
  static constexpr uint16_t kFlagEndMarker = 0x0002;

  void takeHeader(DecodeIo& io) {
    size_t n = std::min(io.avail_in, kZipLzmaHdrLen - hdrHave_);
    if (n == 0) return;  // next_in may be null then
    std::memcpy(hdr_ + hdrHave_, io.next_in, n);
    hdrHave_ += n;
    io.next_in += n;
    io.avail_in -= n;
  }

  DecodeResult startStream();
  DecodeResult pump(DecodeIo& io);
  DecodeResult afterCode(lzma_ret r);

  DecoderParams p_;
  unsigned char hdr_[kZipLzmaHdrLen] = {};
  size_t hdrHave_ = 0;
  // With an end marker and a known size, the output is held to the size here and the
  // marker must follow it (see startStream); `left_` counts what the size still allows.
  bool holdToSize_ = false;
  uint64_t left_ = 0;
};

// Reads the header's properties and sets liblzma up for the way the entry's data ends.
DecodeResult LzmaDecoder::startStream() {
  unsigned propsLen = hdr_[2] | hdr_[3] << 8;
  if (propsLen != kLzmaPropsLen)
    return fail("invalid LZMA header: properties size %u, expected %zu", propsLen, kLzmaPropsLen);
  unsigned d = hdr_[4];
  if (d >= kPropsByteLimit) return fail("invalid LZMA properties: pb > 4");
  lzma_options_lzma opt{};
  opt.lc = d % 9;
  opt.lp = d / 9 % 5;
  opt.pb = d / 45;
  if (opt.lc + opt.lp > kLcLpMax) return fail("invalid LZMA properties: lc + lp > %u", kLcLpMax);
  opt.dict_size = uint32_t{hdr_[5]} | uint32_t{hdr_[6]} << 8 | uint32_t{hdr_[7]} << 16 | uint32_t{hdr_[8]} << 24;

  // Without a marker the known size ends the stream exactly; a marker right after the size
  // is accepted too, for writers that leave bit 1 clear. With bit 1 the marker is what ends
  // the stream. liblzma 5.4 could take the size for that case too, but it refuses a marker
  // that reaches it across two calls (it forgets between calls that the size was reached),
  // so there the size is kept here instead: output stops at it, and the marker must follow.
  bool marker = (p_.flags & kFlagEndMarker) != 0;
  opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(opt, p_.uncompSizeKnown && !marker ? p_.uncompSize : UINT64_MAX);
  holdToSize_ = p_.uncompSizeKnown && marker;
  left_ = p_.uncompSize;

  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The raw decoder has no memory limit of its own: the dictionary is allocated as the
  // header says, so its size is checked here first. The limit is on the dictionary; the
  // decoder's own state of a few KiB comes on top of it.
  if (opt.dict_size > limit_) return memlimitError("header", opt.dict_size);
  if (lzma_raw_decoder_memusage(filters) == UINT64_MAX) return fail("invalid LZMA properties");
  lzma_ret r = lzma_raw_decoder(&strm_.s, filters);
  if (r != LZMA_OK) return failWith(r);
  return DecodeResult::kOk;
}

DecodeResult LzmaDecoder::pump(DecodeIo& io) {
  for (;;) {
    size_t inBefore = io.avail_in, outBefore = io.avail_out;
    lzma_ret r;
    unsigned char scratch;
    if (holdToSize_ && left_ == 0) {
      // All of the size is out: only the marker may follow. One byte of room lets liblzma
      // go on to it; a byte decoded there means the data holds more than the size.
      r = run(io, &scratch, 1);
      if (strm_.s.avail_out == 0) return fail("data error: more data than the entry's size");
    } else {
      size_t room = holdToSize_ ? static_cast<size_t>(std::min<uint64_t>(io.avail_out, left_)) : io.avail_out;
      r = codeInto(io, room);
      if (holdToSize_) left_ -= outBefore - io.avail_out;
    }
    if (r != LZMA_OK) return afterCode(r);
    bool moved = io.avail_in != inBefore || io.avail_out != outBefore;
    bool roomLeft = io.avail_out > 0 || (holdToSize_ && left_ == 0);
    if (io.avail_in == 0 || !roomLeft || !moved) return DecodeResult::kOk;
  }
}

DecodeResult LzmaDecoder::afterCode(lzma_ret r) {
  if (r == LZMA_STREAM_END) {
    if (holdToSize_ && left_ > 0) return fail("data error: end marker before the entry's size");
    return end();
  }
  // LZMA_BUF_ERROR only says that a call could do nothing: more input or room is wanted.
  if (r == LZMA_BUF_ERROR) return DecodeResult::kOk;
  return failWith(r);
}

// Method 95: the entry's data is one .xz stream. Concatenated streams are not asked for,
// so the decoder stops right after the first stream's footer; stream padding after it, if
// any, is left to the caller as data that follows. An integrity check of a kind liblzma
// does not know is skipped (the entry's CRC-32 still covers the data), as xz does.
class XzDecoder final : public LzmaBase {
 public:
  bool init(uint64_t limit) {
    limit_ = limit;
    return lzma_stream_decoder(&strm_.s, memLimit(), 0) == LZMA_OK;
  }

  DecodeResult decode(DecodeIo& io) override {
    if (state_ == State::kEnded) return DecodeResult::kEnd;
    if (state_ == State::kFailed) return DecodeResult::kError;
    lzma_ret r = codeInto(io, io.avail_out);
    switch (r) {
      case LZMA_OK:
      case LZMA_BUF_ERROR: return DecodeResult::kOk;
      case LZMA_STREAM_END: return end();
      case LZMA_MEMLIMIT_ERROR: return memlimitError("stream", lzma_memusage(&strm_.s) - stateOverDictionary());
      default: return failWith(r);
    }
  }

 private:
  // liblzma's limit is on all of the decoder's memory: the dictionary and the state around
  // it. What an LZMA2 decoder takes beside a dictionary of the limit's size.
  static uint64_t stateOverDictionary() {
    lzma_options_lzma opt{};
    opt.dict_size = static_cast<uint32_t>(kDecoderMemLimit);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t all = lzma_raw_decoder_memusage(filters);
    return all == UINT64_MAX ? 0 : all - kDecoderMemLimit;
  }
  // A dictionary of the limit's size, its state, and room for filters before it (BCJ, delta:
  // a few KiB). The next dictionary size an xz header can give, 192 MiB, stays above it.
  // (A lower limit a library's caller sets keeps an eighth of itself for that room.)
  uint64_t memLimit() const { return limit_ + stateOverDictionary() + std::min<uint64_t>(kMiB, limit_ / 8); }
};

}  // namespace

std::unique_ptr<Decoder> makeLzmaDecoder(const DecoderParams& p) {
  return std::unique_ptr<Decoder>(new (std::nothrow) LzmaDecoder(p));
}

std::unique_ptr<Decoder> makeXzDecoder(const DecoderParams& p) {
  std::unique_ptr<XzDecoder> d(new (std::nothrow) XzDecoder);
  if (!d || !d->init(p.memLimit)) return nullptr;
  return d;
}
