// extract_chunks.cpp - an entry's data as chunks of the input buffer (the first behind the
// synthetic zlib header) and the one loop that decodes them, whatever the method, into output
// blocks: the damage it meets, the check value after deflate data, the move back to a local
// header; and the decoders' setup for an entry.
#include <unistd.h>
#include <zlib.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "decrypt.h"
#include "extract_rooms.h"

// Reports a chunk read that fell short: a failed read or the end of the archive.
int sayChunkRead(int64_t count, int64_t length) {
  if (count < 0) {
    ZS_ERR("read err[%s:%d]\n");
    return static_cast<int>(count);
  }
  if (count < length) {
    ZS_ERR("[%s:%d]lack of data[%" PRId64 "/%" PRId64 "]\n", count, length);
    return kStatusShort;
  }
  return kStatusOk;
}

int64_t ChunkFeed::more() {
  int64_t want = minSize(piece_, kBufSize - filled_);
  int64_t got = run.fin.read(run.gcInFileData + filled_, want);
  if (got < 0) return sayChunkRead(got, want);
  filled_ += got;
  if (got < want) ended_ = true;
  piece_ = minSize(piece_ * 2, kBufSize);
  return got;
}

int ChunkFeed::fillRest() {
  while (canGrow()) {
    int64_t got = more();
    if (got < 0) return static_cast<int>(got);
  }
  return kStatusOk;
}

int ChunkFeed::sayCut() const { return sayChunkRead(filled_, kBufSize); }

// The chunks of an entry form one logical stream: the synthetic header, then the entry's
// compressed-size bytes. The counters are 64-bit, so every size below the ZIP64 marker fits.
int funcGetDecompressData(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize) {
  int64_t count = funcReadChunk(run, chunk_len, consumed, compSize);
  return sayChunkRead(count, chunk_len);
}

namespace {

// How one output block ended.
enum class Fill { kOk, kEnd, kError, kOver, kReadFailed };

// One output block: the decoder fills gcOutFileData slice by slice (so that the CRC-32 reads
// the output while it is still in cache), and the block ends as one call with the whole
// buffer would end it: full, the input used up, the stream's end, or an error. A feed brings
// more input into the chunk whenever the decoder has used up what it has. *idle when the
// block made no progress at all.
Fill fillBlock(Run& run, Output& out, DecodeIo& io, ChunkFeed* feed, int64_t* n, bool* idle) {
  Tally* t = out.tally;
  *n = 0;
  *idle = true;
  for (;;) {
    if (feed && io.avail_in == 0 && feed->canGrow()) {
      int64_t got = feed->more();
      if (got < 0) return Fill::kReadFailed;
      io.next_in = run.gcInFileData + feed->filled() - got;
      io.avail_in = static_cast<size_t>(got);
    }
    int64_t room = minSize(kSlice, out.blockSize - *n);
    // One byte past the declared size is enough to know that the data holds more.
    if (t->bound != kNoBound) room = minSize(room, static_cast<int64_t>(t->bound + 1 - t->size));
    io.next_out = run.gcOutFileData + *n;
    io.avail_out = static_cast<size_t>(room);
    size_t inBefore = io.avail_in;
    DecodeResult r = out.dec->decode(io);
    int64_t produced = room - static_cast<int64_t>(io.avail_out);
    t->add(run.gcOutFileData + *n, produced);
    *n += produced;
    if (produced > 0 || io.avail_in != inBefore) *idle = false;
    if (t->size > t->bound) return Fill::kOver;
    if (r == DecodeResult::kError) return Fill::kError;
    if (r == DecodeResult::kEnd) return Fill::kEnd;
    if (*n == out.blockSize) return Fill::kOk;
    if (io.avail_out != 0 && !(feed && feed->canGrow())) return Fill::kOk;
  }
}

}  // namespace

// A local header inside the chunk is where the walk resumes. In the first chunk of a sized
// entry the two synthetic bytes count in both the offset and the length, so the move still
// lands on the signature (and they can never match it).
int resyncAt(Run& run, Entry& entry, int64_t chunk_len) {
  if (chunk_len < static_cast<int64_t>(sizeof giSigLocakHdr)) return kStatusFail;
  const void* hit = memmem(run.gcInFileData, static_cast<size_t>(chunk_len), giSigLocakHdr, sizeof giSigLocakHdr);
  if (!hit) return kStatusFail;
  int64_t at = static_cast<const unsigned char*>(hit) - run.gcInFileData;
  ZS_ERR("[%s,%d]File Broken!!![%s]\n", ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "broken, the walk resumed at a later header");
  if (run.fin.unread(run.gcInFileData + at, chunk_len - at) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    return kStatusFail;
  }
  return kStatusResync;
}

namespace {

// Inflate without its own Adler-32 ends the stream where it would have compared the check
// value; whether the 4 bytes it took match is found here, from the entry's file and the block
// not yet written, so that the outcome is the one a checking inflate gives.
bool trailerMatches(Run& run, const Entry& entry, const Tally& t, bool written, int64_t n, int64_t chunk_len, size_t availIn) {
  unsigned char trailer[4];
  int64_t used = chunk_len - static_cast<int64_t>(availIn);
  int64_t fromChunk = minSize(used, 4);
  if (4 - fromChunk > entry.chunkTailLen) return false;
  memcpy(trailer, entry.chunkTail + entry.chunkTailLen - (4 - fromChunk), static_cast<size_t>(4 - fromChunk));
  memcpy(trailer + 4 - fromChunk, run.gcInFileData + used - fromChunk, static_cast<size_t>(fromChunk));
  uint32_t sum = 1;  // Adler-32 before any byte
  if (t.keepsAdler) {
    sum = t.adler;  // every byte of the output so far, the block not yet written too
    n = 0;
  } else if (written) {
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[0x10000]);
    ssize_t r = piece ? 1 : -1;
    for (off_t at = 0; r > 0; at += r) {
      r = ::pread(run.out.fd(), piece.get(), 0x10000, at);
      if (r > 0) sum = adler32Update(sum, piece.get(), static_cast<size_t>(r));
    }
    if (r < 0) return false;
  }
  sum = adler32Update(sum, run.gcOutFileData, static_cast<size_t>(n));
  return (static_cast<uLong>(trailer[0]) << 24 | trailer[1] << 16 | trailer[2] << 8 | trailer[3]) == sum;
}

// Recovery: where the decoder stopped is where the search for the next record starts; after
// a bad check value, the deflate data ended 4 bytes before that, and so may the entry.
int standAtDamage(Run& run, Entry& entry, const unsigned char* stopped, bool checkOnly, int64_t chunk_len) {
  unsigned char* at = const_cast<unsigned char*>(stopped);
  if (checkOnly) at = at - 4 < run.gcInFileData + kSyntheticLen ? run.gcInFileData + kSyntheticLen : at - 4;
  entry.deflateEnded = checkOnly;
  if (run.fin.unread(at, run.gcInFileData + chunk_len - at) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    return kStatusFail;
  }
  return kStatusDamaged;
}

// In recovery a failed write does not end the walk: the entry's data is still read to its
// end, written nowhere, and the entry is named.
int writeBlock(Run& run, Output& out, int64_t n) {
  if (!out.write) return kStatusOk;
  Entry& entry = out.entry;
  int status = funcExecuteWriteFile(run, out.name, out.create, run.gcOutFileData, n);
  out.create = false;
  if (status && !run.outputLimited) ZS_ERR("[%s,%d]]Write error\n");
  if (status) entry.note(run.outputLimited ? Outcome::kCut : Outcome::kNotWritten,
                                run.outputLimited ? "output limit reached" : "write failed");
  if (status && run.mode.recover && !run.outputLimited) {
    out.write = false;
    entry.notWritten = true;
    return kStatusOk;
  }
  return status;
}

const char* methodName(uint16_t method) {
  switch (method) {
    case kMethodDeflate64: return "Deflate64";
    case kMethodBzip2: return "bzip2";
    case kMethodLzma: return "LZMA";
    case kMethodZstdOld:
    case kMethodZstd: return "zstd";
    case kMethodXz: return "xz";
    default: return "decoder";
  }
}

// Damage in an entry's data, in the decoder's words: inflate's as they always were, the
// others' in the house form. A bad check value comes only after the last deflate block: the 4
// bytes taken for it belong to the next record, and the entry's output is complete, so it is
// kept; recovery keeps whatever was decoded before the damage. Then recovery stands at the
// damage, and extraction looks for a local header in the chunk.
int onDamage(Run& run, Output& out, const DecodeIo& io, int64_t n, bool badCheck, ChunkFeed* feed, int64_t chunk_len) {
  Entry& entry = out.entry;
  bool deflate = out.method == kMethodDeflate;
  const char* msg = badCheck ? "incorrect data check" : out.dec->message();
  bool checkOnly = deflate && strcmp(msg, "incorrect data check") == 0;
  if ((checkOnly || run.mode.recover) && writeBlock(run, out, n) != 0) return kStatusFail;
  // Only the check value after a complete output: the entry may still be whole.
  if (!checkOnly) entry.note(Outcome::kDamaged, deflate ? "inflate error" : "decoding error");
  if (deflate) zsPlain(stderr, "inflate: [%d]%s\n", badCheck ? Z_DATA_ERROR : out.dec->code(), msg);
  else ZS_ERR("[%s,%d]%s: %s[%s]\n", methodName(out.method), msg, ZS_NAME(out.name));
  if (run.mode.recover) return standAtDamage(run, entry, io.next_in, checkOnly, feed ? feed->filled() : chunk_len);
  entry.deflateEnded = checkOnly;
  // A sized encrypted entry's sizes can be trusted: damage there is most often a wrong
  // password that passed the check by chance, which decrypts to noise. Its data is read past
  // and the walk goes on after it.
  if (entry.crypt && !feed) {
    ZS_ERR("[%s,%d]Damaged data, the entry is read past[%s]\n", ZS_NAME(out.name));
    entry.fail();
    return kStatusDamaged;
  }
  if (feed) {
    int status = feed->fillRest();
    if (status) return status;
    chunk_len = feed->filled();
  }
  int status = resyncAt(run, entry, chunk_len);
  if (status != kStatusResync) ZS_ERR("[%s,%d]Damaged data, the walk ends here[%s]\n", ZS_NAME(out.name));
  return status;
}

}  // namespace

// Decodes one chunk into output blocks, whatever the method. A sized entry's chunk is all in
// the buffer; a streamed entry's grows through the feed until it is full, the archive ends,
// or the stream does (*end). A streamed chunk cut short by the end of the archive is not
// written (recovery keeps it), as a sized one cut short is never decoded. Deflate data of a
// sized entry that reaches its stream's end has taken 4 bytes for a check value, compared
// here.
int funcExecuteDecompress(Run& run, Output& out, DecodeIo& io, int64_t chunk_len, ChunkFeed* feed, bool* end) {
  for (;;) {
    int64_t n;
    bool idle;
    Fill f = fillBlock(run, out, io, feed, &n, &idle);
    if (f == Fill::kReadFailed) return kStatusFail;
    if (f == Fill::kOver) {
      if (writeBlock(run, out, n - 1) != 0) return kStatusFail;
      return sayOverBound(out.entry, out.tally->bound);
    }
    bool badCheck = f == Fill::kEnd && !feed && out.dec->takesCheckValue() &&
                    !trailerMatches(run, out.entry, *out.tally, out.write && !out.create, n, chunk_len, io.avail_in);
    if (badCheck) f = Fill::kError;
    if (f == Fill::kOk && idle && io.avail_in == 0) return feed && feed->ended() ? feed->sayCut() : kStatusOk;
    if (f == Fill::kError) return onDamage(run, out, io, n, badCheck, feed, chunk_len);
    bool finished = f == Fill::kEnd || (io.avail_in == 0 && n < out.blockSize);
    if (finished && f != Fill::kEnd && feed && feed->ended()) {
      if (run.mode.recover && writeBlock(run, out, n) != 0) return kStatusFail;
      return feed->sayCut();
    }
    int status = writeBlock(run, out, n);
    if (status) return status;
    if (f == Fill::kEnd) *end = true;
    if (finished) return kStatusOk;
  }
}

int funcSkipEntryData(Run& run, int64_t compSize) {
  int64_t consumed = 0;
  int64_t chunk_len = 0;
  while (consumed < compSize + kSyntheticLen) {
    int status = funcGetDecompressData(run, chunk_len, consumed, compSize);
    if (status) return status;
  }
  return kStatusOk;
}

namespace {

// The decoder an entry's method chooses, set up for the entry; nullptr (said) when it cannot be.
std::unique_ptr<Decoder> makeMethodDecoder(const Run& run, const LFileHdr& hdr, const char* name) {
  DecoderParams p;
  if (run.opt.decoderMemLimit > 0 && run.opt.decoderMemLimit < p.memLimit) p.memLimit = run.opt.decoderMemLimit;
  p.method = hdr.method;
  p.flags = hdr.flags;
  p.uncompSizeKnown = !funcIsStreamed(hdr);
  p.uncompSize = p.uncompSizeKnown ? hdr.uncompSize : 0;
  std::unique_ptr<Decoder> dec;
  const char* initError = "???";
  switch (hdr.method) {
    case kMethodStored: dec = makeStoredDecoder(p); break;
    case kMethodDeflate:
      dec = makeDeflateDecoder(p, &initError);
      if (!dec) zsPlain(stderr, "inflateInit: %s\n", initError);
      return dec;
    case kMethodDeflate64: dec = makeDeflate64Decoder(p); break;
    case kMethodBzip2: dec = makeBzip2Decoder(p); break;
    case kMethodLzma: dec = makeLzmaDecoder(p); break;
    case kMethodZstdOld:
    case kMethodZstd: dec = makeZstdDecoder(p); break;
    case kMethodXz: dec = makeXzDecoder(p); break;
    default: break;
  }
  if (!dec) ZS_ERR("[%s,%d]Cannot set up the %s decoder[%s]\n", methodName(hdr.method), ZS_NAME(name));
  return dec;
}

}  // namespace

// An encrypted entry's data is decrypted in front of its method's decoder.
std::unique_ptr<Decoder> makeDecoder(const Run& run, const Entry& entry, const LFileHdr& hdr, const char* name) {
  std::unique_ptr<Decoder> dec = makeMethodDecoder(run, hdr, name);
  if (!dec || !entry.crypt) return dec;
  int64_t dataLen = funcIsStreamed(hdr) ? -1 : static_cast<int64_t>(hdr.compSize);
  dec = makeDecryptingDecoder(std::move(dec), *entry.crypt, dataLen);
  if (!dec) ZS_ERR("[%s,%d]Cannot set up the decryption[%s]\n", ZS_NAME(name));
  return dec;
}

// The decoder's use of its library ends with the entry.
int endDecoder(Decoder& dec) {
  const char* why = dec.finish();
  if (!why) return kStatusOk;
  ZS_ERR("[%s,%d]inflateEnd Err[%s]\n", why);
  return kStatusFail;
}

// Reads past what is left of a sized entry's data after the entry stopped early.
int skipRestOfData(Run& run, int64_t consumed, int64_t compSize) {
  int64_t chunk_len = 0;
  while (consumed < compSize + kSyntheticLen) {
    int status = funcGetDecompressData(run, chunk_len, consumed, compSize);
    if (status) return status;
  }
  return kStatusOk;
}
