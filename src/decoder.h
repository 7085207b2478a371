// decoder.h - the one interface behind which every compression method decodes an entry's
// data: bytes in, bytes out, and a word on where the compressed stream ended or what went
// wrong. One file per method implements it; the entry's method picks one when the entry
// begins. Nothing here reads the archive, writes a file or prints a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The largest dictionary or window a header may ask a decoder for (and so, with the
// decoder's own state of a few KiB beside it, the memory one decoder takes). A header may
// ask for gigabytes; past this the decoder refuses with an error instead of allocating it.
constexpr uint64_t kDecoderMemLimit = uint64_t{128} << 20;

// The input and output of one decode call, advanced by it as zlib advances a z_stream.
struct DecodeIo {
  const unsigned char* next_in = nullptr;
  size_t avail_in = 0;
  unsigned char* next_out = nullptr;
  size_t avail_out = 0;
};

enum class DecodeResult {
  // Neither end nor error: all input was taken (and every byte it yields was produced, room
  // allowing), or the output room is full. Call again with more input or more room.
  kOk,
  // The compressed stream ended: next_in stands on the first byte after it, so that what
  // follows (a data descriptor, the next record) can be read from there.
  kEnd,
  // Damaged data, or a limit refused: message() says which. Output produced before the
  // damage was found is in next_out's wake; every later call fails again.
  kError,
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes as much of io's input into io's room as it can. The decoder keeps whatever it
  // needs of the input between calls: the caller may reuse the bytes that were taken.
  virtual DecodeResult decode(DecodeIo& io) = 0;
  // Why decode failed, in the library's own words (or the decoder's): "data error", ...
  virtual const char* message() const = 0;
  // The library's own number for the failure, where it has one.
  virtual int code() const { return 0; }
  // Ends the decoder's use of its library: nullptr, or why that failed.
  virtual const char* finish() { return nullptr; }
  // Whether the stream's end takes a check value (4 bytes after the data) that the caller
  // must compare, because the decoder does not run the sum over its output itself.
  virtual bool takesCheckValue() const { return false; }
  // Whether the output is the input as it is: the caller may then write the input itself.
  virtual bool copiesInput() const { return false; }
  // Encrypted data may close with bytes of its own after the stream's end (an
  // authentication code): how many a streamed entry's caller must read and hand over.
  virtual size_t trailerLen() const { return 0; }
  virtual void takeTrailer(const unsigned char*) {}
  // Once all the entry's data was taken: whether it proved to be what was stored, where it
  // carries such a proof (true where it carries none).
  virtual bool authentic() { return true; }
};

// What a decoder may need to know of its entry, from the local header.
struct DecoderParams {
  uint16_t method = 0;
  uint16_t flags = 0;                 // general-purpose bits; bit 1 for LZMA: end marker present
  uint64_t uncompSize = 0;            // the size the entry decodes to, when known
  bool uncompSizeKnown = false;       // false for an entry whose sizes follow its data
  // The largest dictionary or window a header may ask for (a caller of the library may set
  // it lower than kDecoderMemLimit, never higher).
  uint64_t memLimit = kDecoderMemLimit;
};

// Compression methods, as the local header names them.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodDeflate64 = 9;
constexpr uint16_t kMethodBzip2 = 12;
constexpr uint16_t kMethodLzma = 14;
constexpr uint16_t kMethodZstdOld = 20;
constexpr uint16_t kMethodZstd = 93;
constexpr uint16_t kMethodXz = 95;

// One factory per method file; nullptr when the decoder cannot be set up (no memory; for
// deflate, zlib's word in *initError).
std::unique_ptr<Decoder> makeStoredDecoder(const DecoderParams& p);                            // decode_deflate.cpp
std::unique_ptr<Decoder> makeDeflateDecoder(const DecoderParams& p, const char** initError);  // decode_deflate.cpp
std::unique_ptr<Decoder> makeBzip2Decoder(const DecoderParams& p);      // decode_bzip2.cpp
std::unique_ptr<Decoder> makeLzmaDecoder(const DecoderParams& p);       // decode_lzma.cpp
std::unique_ptr<Decoder> makeXzDecoder(const DecoderParams& p);         // decode_lzma.cpp
std::unique_ptr<Decoder> makeZstdDecoder(const DecoderParams& p);       // decode_zstd.cpp
std::unique_ptr<Decoder> makeDeflate64Decoder(const DecoderParams& p);  // decode_deflate64.cpp

// ISA-L's inflate of raw deflate data, for the fast path of sized entries (not zlib: its output
// is kept only where the entry's CRC-32 proves it).
std::unique_ptr<Decoder> makeFastDeflateDecoder();  // decode_deflate_isal.cpp
