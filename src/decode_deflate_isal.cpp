// decode_deflate_isal.cpp - deflate (method 8) through ISA-L's inflate, the fast decoder of
// sized entries. It reads raw deflate data and ends where the final block does; it is not
// zlib (it takes some streams zlib refuses, and its errors have other words), so the entry
// loop keeps its output only once the entry's CRC-32 and size have proved it, and decodes
// with zlib in every other case.
#include <isa-l/igzip_lib.h>

#include <memory>
#include <new>

#include "decoder.h"

namespace {

class IsalInflate : public Decoder {
 public:
  IsalInflate() { isal_inflate_init(&s_); }

  DecodeResult decode(DecodeIo& io) override {
    if (failed_) return DecodeResult::kError;
    // ISA-L counts in 32 bits: the entry loop's chunks and slices fit.
    s_.next_in = const_cast<unsigned char*>(io.next_in);
    s_.avail_in = static_cast<uint32_t>(io.avail_in);
    s_.next_out = io.next_out;
    s_.avail_out = static_cast<uint32_t>(io.avail_out);
    int ret = isal_inflate(&s_);
    io.next_in = s_.next_in;
    io.avail_in = s_.avail_in;
    io.next_out = s_.next_out;
    io.avail_out = s_.avail_out;
    if (ret != ISAL_DECOMP_OK) {
      failed_ = true;
      return DecodeResult::kError;
    }
    if (s_.block_state != ISAL_BLOCK_FINISH) return DecodeResult::kOk;
    // The whole bytes still in the bit buffer were never the stream's: they go back.
    size_t unused = static_cast<size_t>(s_.read_in_length / 8);
    io.next_in -= unused;
    io.avail_in += unused;
    s_.read_in_length %= 8;
    return DecodeResult::kEnd;
  }

  const char* message() const override { return "ISA-L inflate error"; }

 private:
  inflate_state s_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeFastDeflateDecoder() { return std::unique_ptr<Decoder>(new (std::nothrow) IsalInflate); }
