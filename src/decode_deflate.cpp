// decode_deflate.cpp - deflate (method 8) through zlib's inflate, and stored data (method 0)
// behind the same interface. A sized entry's raw deflate data is read as a zlib stream: two
// header bytes go in front of it, and since the archive holds no Adler-32 after it, a sound
// entry never reaches the stream's end. A streamed entry is read as raw deflate, which ends
// where its final block does. What the entry loop says about an error is its own.
#include <zlib.h>

#include <cstring>

#include "decoder.h"

namespace {

// Two bytes that make a zlib stream header (deflate, 32 KiB window, no dictionary, valid
// check bits), so that inflateInit can take ZIP's raw deflate data.
constexpr unsigned char kSyntheticHdr[2] = {0x78, 0x9C};

class DeflateDecoder : public Decoder {
 public:
  explicit DeflateDecoder(bool raw) : raw_(raw), headerLeft_(raw ? 0 : sizeof kSyntheticHdr) {}
  ~DeflateDecoder() override {
    if (live_) inflateEnd(&z_);
  }

  // 0, or zlib's result code with its message in *why.
  int setUp(const char** why) {
    int ret = raw_ ? inflateInit2(&z_, -MAX_WBITS) : inflateInit(&z_);
    if (ret != Z_OK) {
      *why = z_.msg ? z_.msg : "???";
      return ret;
    }
    live_ = true;
#if ZLIB_VERNUM >= 0x1290
    // No Adler-32 over every output byte: a sound entry has no check value to hold it
    // against. Inflate still takes the 4 bytes after the last deflate block, and the entry
    // loop compares them then.
    if (!raw_) inflateValidate(&z_, 0);
#endif
    return Z_OK;
  }

  DecodeResult decode(DecodeIo& io) override {
    if (!feedHeader()) return DecodeResult::kError;
    z_.next_in = const_cast<unsigned char*>(io.next_in);
    z_.next_out = io.next_out;
    // zlib counts in 32 bits: the entry loop's chunks and blocks of 32 MiB fit.
    z_.avail_in = static_cast<uInt>(io.avail_in);
    z_.avail_out = static_cast<uInt>(io.avail_out);
    int ret = inflate(&z_, Z_NO_FLUSH);
    io.next_in = z_.next_in;
    io.avail_in = z_.avail_in;
    io.next_out = z_.next_out;
    io.avail_out = z_.avail_out;
    if (ret == Z_OK || ret == Z_BUF_ERROR) return DecodeResult::kOk;
    if (ret == Z_STREAM_END) return DecodeResult::kEnd;
    code_ = ret;
    return DecodeResult::kError;
  }

  const char* message() const override { return z_.msg ? z_.msg : "???"; }
  int code() const override { return code_; }
  bool takesCheckValue() const override { return !raw_; }

  const char* finish() override {
    if (!live_) return nullptr;
    live_ = false;
    return inflateEnd(&z_) == Z_OK ? nullptr : message();
  }

 private:
  // The synthetic header goes in before the entry's first byte.
  bool feedHeader() {
    if (headerLeft_ == 0) return true;
    unsigned char out;
    z_.next_in = const_cast<unsigned char*>(kSyntheticHdr + sizeof kSyntheticHdr - headerLeft_);
    z_.avail_in = static_cast<uInt>(headerLeft_);
    z_.next_out = &out;
    z_.avail_out = 0;
    int ret = inflate(&z_, Z_NO_FLUSH);
    headerLeft_ = z_.avail_in;
    if (ret == Z_OK || ret == Z_BUF_ERROR) return true;
    code_ = ret;
    return false;
  }

  z_stream z_{};
  bool raw_;
  size_t headerLeft_;
  bool live_ = false;
  int code_ = Z_OK;
};

// Stored data is its own output: the entry loop writes it straight from the input buffer.
class StoredCopy : public Decoder {
 public:
  DecodeResult decode(DecodeIo& io) override {
    size_t n = io.avail_in < io.avail_out ? io.avail_in : io.avail_out;
    memcpy(io.next_out, io.next_in, n);
    io.next_in += n;
    io.avail_in -= n;
    io.next_out += n;
    io.avail_out -= n;
    return DecodeResult::kOk;
  }
  const char* message() const override { return ""; }
  bool copiesInput() const override { return true; }
};

}  // namespace

std::unique_ptr<Decoder> makeDeflateDecoder(const DecoderParams& p, const char** initError) {
  auto dec = std::make_unique<DeflateDecoder>(!p.uncompSizeKnown);
  if (dec->setUp(initError) != Z_OK) return nullptr;
  return dec;
}

std::unique_ptr<Decoder> makeStoredDecoder(const DecoderParams&) { return std::make_unique<StoredCopy>(); }
