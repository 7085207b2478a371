// extract.cpp - an entry's data from the archive to the disk: chunks of the input buffer,
// the one loop that decodes them (whatever the method) into output blocks, the checks of
// CRC-32 and sizes, the move back to a local header after damage, the files and directories
// named by entries, and the entry drivers of extraction and recovery. Names arrive confined.
#include "extract.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "decoder.h"
#include "decrypt.h"
#include "fastpath.h"
#include "outtree.h"
#include "report.h"
#include "run.h"
#include "tail_recovery.h"
#include "times.h"

namespace {

int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

// Methods the tool decodes or can at least name: the ZIP format's list. Any other number in
// a header is damage, whatever the entry holds.
bool knownMethod(uint16_t m) {
  return m <= 10 || m == 12 || m == 14 || m == 16 || m == 18 || m == 19 || m == 20 || (m >= 93 && m <= 99);
}

}  // namespace


bool funcCanDecode(uint16_t method) {
  switch (method) {
    case kMethodStored: case kMethodDeflate: case kMethodDeflate64: case kMethodBzip2: case kMethodLzma:
    case kMethodZstdOld: case kMethodZstd: case kMethodXz: return true;
    default: return false;
  }
}

namespace {

// LZMA data whose sizes follow it and that has no end marker has no end a decoder can find.
bool decodable(const LFileHdr& hdr) {
  if (!funcCanDecode(hdr.method)) return false;
  return !(hdr.method == kMethodLzma && funcIsStreamed(hdr) && !(hdr.flags & kFlagLzmaEndMarker));
}

}  // namespace

EntryKind funcEntryKind(const LFileHdr& hdr, const char* name) {
  bool streamed = funcIsStreamed(hdr);
  if ((hdr.compSize == kZip64Marker || hdr.uncompSize == kZip64Marker) && !streamed) return EntryKind::kZip64;
  // Recovery takes such a header for noise; extraction names it, even for a directory or an
  // empty file, so that both call the archive damaged.
  if (!knownMethod(hdr.method)) return EntryKind::kUnknownMethod;
  bool dirName = hdr.nameLen > 0 && name[hdr.nameLen - 1] == '/';
  if (dirName && !hdr.storedAsDir) return EntryKind::kNotAFile;
  if (dirName) return EntryKind::kDirectory;
  if (hdr.flags & kFlagEncrypted) return EntryKind::kEncrypted;
  if (!streamed && hdr.compSize == 0) {
    bool realSizes = !(hdr.flags & kFlagDescriptor);
    if (realSizes && hdr.uncompSize == 0 && hdr.nameLen > 0) return EntryKind::kEmptyFile;
    return EntryKind::kNoData;
  }
  if (hdr.nameLen == 0) return EntryKind::kNoName;
  if (!decodable(hdr)) return EntryKind::kUnknownMethod;
  return streamed ? EntryKind::kStreamed : EntryKind::kData;
}

void funcSayNotExtracted(Entry& entry, EntryKind kind, const LFileHdr& hdr) {
  const char* name = entry.nm();
  static const struct {
    EntryKind kind;
    Outcome outcome;
    const char* reason;
  } kOutcomes[] = {
      {EntryKind::kZip64, Outcome::kNotWritten, "ZIP64 sizes not supported"},
      {EntryKind::kNotAFile, Outcome::kRefusedPath, "the name names a directory"},
      {EntryKind::kEncrypted, Outcome::kEncrypted, nullptr},
      {EntryKind::kNoName, Outcome::kRefusedPath, "no usable name"},
      {EntryKind::kNoData, Outcome::kNotWritten, "no data"},
      {EntryKind::kUnknownMethod, Outcome::kSkippedMethod, nullptr},
  };
  for (const auto& o : kOutcomes)
    if (o.kind == kind) entry.note(o.outcome, o.reason);
  switch (kind) {
    case EntryKind::kZip64: ZS_ERR("[%s,%d]ZIP64 sizes not supported[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kNotAFile: ZS_ERR("[%s,%d]File name names a directory, not extracted[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kEncrypted: ZS_ERR("[%s,%d]Encrypted entry skipped[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kNoName: ZS_ERR("[%s,%d]Entry without a usable name skipped\n"); break;
    case EntryKind::kNoData: ZS_ERR("[%s,%d]Entry without data, not extracted[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kUnknownMethod:
      ZS_ERR("[%s,%d]Compression method %u not supported, not extracted[%s]\n", hdr.method, ZS_NAME(name));
      break;
    default: return;
  }
  entry.fail();
}

void funcSayPasswordMayBeWrong(const Entry& entry) {
  if (entry.crypt) ZS_ERR("[%s,%d]The entry is encrypted: the password may be wrong[%s]\n", ZS_NAME(entry.nm()));
}

bool funcPassedOver(Run& run, const char* name) {
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns)
      if (fnmatch(p.c_str(), name, 0) == 0) return true;
    return false;
  };
  bool included = run.opt.include.empty();
  for (size_t i = 0; i < run.opt.include.size(); i++) {
    if (fnmatch(run.opt.include[i].c_str(), name, 0) != 0) continue;
    included = true;
    if (i < run.includeMatched.size()) run.includeMatched[i] = true;
  }
  if (!included) return true;
  if (matches(run.opt.exclude)) return true;
  if (!run.opt.noOverwrite || !run.mode.writes) return false;
  struct stat st;
  return fstatat(run.dirs.root(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool funcRefuseLinkedPath(Run& run, Entry& entry) {
  if (!run.mode.writes || !outPathHasLink(run.dirs, entry.nm())) return false;
  ZS_ERR("[%s,%d]Symbolic link in the path, not extracted[%s]\n", ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kRefusedPath, "symbolic link in the path");
  return true;
}

namespace {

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

}  // namespace

// The chunks of an entry form one logical stream: the synthetic header, then the entry's
// compressed-size bytes. The counters are 64-bit, so every size below the ZIP64 marker fits.
int funcGetDecompressData(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize) {
  int64_t count = funcReadChunk(run, chunk_len, consumed, compSize);
  return sayChunkRead(count, chunk_len);
}

namespace {

// The input buffer filled piece by piece, for an entry whose length is known only at its
// end: a small entry costs a small read, a large one still reads whole 32 MiB chunks. The
// pieces follow each other in the buffer, so a move back can land anywhere in the chunk.
class ChunkFeed {
 public:
  explicit ChunkFeed(Run& run) : run(run) {}
  int64_t filled() const { return filled_; }
  bool ended() const { return ended_; }
  bool canGrow() const { return !ended_ && filled_ < kBufSize; }

  // Reads the next piece after the chunk's bytes: its length, or a negative count.
  int64_t more() {
    int64_t want = minSize(piece_, kBufSize - filled_);
    int64_t got = run.fin.read(run.gcInFileData + filled_, want);
    if (got < 0) return sayChunkRead(got, want);
    filled_ += got;
    if (got < want) ended_ = true;
    piece_ = minSize(piece_ * 2, kBufSize);
    return got;
  }

  // The whole chunk, for the search after damage; 0 or a failed read's status.
  int fillRest() {
    while (canGrow()) {
      int64_t got = more();
      if (got < 0) return static_cast<int>(got);
    }
    return kStatusOk;
  }

  // The archive ended inside the entry: the chunk aimed at a whole buffer.
  int sayCut() const { return sayChunkRead(filled_, kBufSize); }

 private:
  static constexpr int64_t kFirstPiece = 0x4000;  // most streamed entries are small
  Run& run;
  int64_t filled_ = 0;
  int64_t piece_ = kFirstPiece;
  bool ended_ = false;
};

// Where an entry's output goes: its file, created by the first block and appended to after,
// or nowhere for the data of a directory entry; and the tally of what came out, to be held
// against the entry's CRC-32 and declared size.
struct Output {
  Entry& entry;
  char* name;  // the entry's
  bool write;
  bool create;
  Tally* tally;
  Decoder* dec;     // the decoder the entry's method chose
  uint16_t method;  // for the words of its damage
  // How much output makes a block, written while still in cache. Deflate and stored data
  // keep whole 32 MiB blocks: which blocks a damaged entry keeps is theirs as it always was.
  int64_t blockSize = kBufSize;
};

// Output blocks of the methods behind the decoder interface other than deflate: small enough
// to be written while the cache still holds them, large enough to keep writes few.
constexpr int64_t kDecodedBlock = 0x100000;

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

// Output past the declared size is not written: the entry stops there.
int sayOverBound(Entry& entry, uint64_t bound) {
  ZS_ERR("[%s,%d]More data than declared, stopped at %" PRIu64 " bytes[%s]\n", bound, ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "more data than declared");
  return kStatusOver;
}

void keepChunkTail(const Run& run, Entry& entry, int64_t chunk_len) {
  entry.chunkTailLen = minSize(chunk_len, sizeof entry.chunkTail);
  memcpy(entry.chunkTail, run.gcInFileData + chunk_len - entry.chunkTailLen, static_cast<size_t>(entry.chunkTailLen));
}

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
  uLong sum = adler32(0, nullptr, 0);
  if (t.keepsAdler) {
    sum = t.adler;  // every byte of the output so far, the block not yet written too
    n = 0;
  } else if (written) {
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[0x10000]);
    ssize_t r = piece ? 1 : -1;
    for (off_t at = 0; r > 0; at += r) {
      r = ::pread(run.out.fd(), piece.get(), 0x10000, at);
      if (r > 0) sum = adler32_z(sum, piece.get(), static_cast<size_t>(r));
    }
    if (r < 0) return false;
  }
  sum = adler32_z(sum, run.gcOutFileData, static_cast<size_t>(n));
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

}  // namespace

// A long name keeps its first 196 bytes and its last 4 (usually the extension). The glued
// name is confined again: "x/." + "./y" would otherwise form a ".." component.
// Neither cut falls inside a UTF-8 character: the head ends, and the tail begins, on a
// character's first byte (so a name of multi-byte characters may come out a little shorter).
static void shortenName(char* name) {
  size_t len = strlen(name);
  if (len <= kNameLimit) return;
  ZS_ERR("[%s,%d]File Name Changed(org)[%s]\n", ZS_NAME(name));
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t head = kNameLimit - kNameTailKept;
  while (head > 0 && continuation(name[head])) head--;
  size_t tail = len - kNameTailKept;
  while (tail < len && continuation(name[tail])) tail++;
  memmove(name + head, name + tail, len - tail + 1);
  funcConfineName(name);
  ZS_ERR("[%s,%d]File Name Changed(new)[%s]\n", ZS_NAME(name));
}

namespace {

// The system's reason for a failed create or write, after the line that says which.
void sayReason(const char* what, int e, const char* name) {
  const char* why = e == ELOOP ? "a symbolic link is in the path" : strerror(e);
  ZS_ERR("[%s,%d]%s: %s[%s]\n", what, why, ZS_NAME(name));
}

}  // namespace


// The first block creates the entry's file (under a temporary name, with the directories along
// its name); every later block of the entry is appended through the same descriptor. Nothing
// is ever opened through a symbolic link.
// Printing writes every entry's output to standard output, one after the other.
int writeToStdout(Run& run, const unsigned char* data, int64_t n) {
  if (n <= 0) return kStatusOk;
  if (int e = outWriteAll(STDOUT_FILENO, data, static_cast<size_t>(n), &run.outputTotal)) {
    if (e == EFAULT) return kStatusSourceLost;  // mapped pages of an archive cut under the run
    ZS_ERR("[%s,%d]Cannot write to standard output: %s\n", strerror(e));
    return kStatusFail;
  }
  return kStatusOk;
}

namespace {

// --max-output holds for every mode that writes: the block is cut at the limit (*n), and
// true comes back when it was.
bool cutAtLimit(const Run& run, int64_t* n) {
  if (run.outputTotal + static_cast<uint64_t>(*n) <= run.outputLimit) return false;
  *n = static_cast<int64_t>(run.outputLimit - run.outputTotal);
  return true;
}

int sayOutputLimit(Run& run, const char* name) {
  ZS_ERR("[%s,%d]Output limit of %" PRIu64 " bytes reached, the run stops[%s]\n", run.outputLimit, ZS_NAME(name));
  run.outputLimited = true;
  return kStatusFail;
}

}  // namespace

int funcExecuteWriteFile(Run& run, char* name, int create, const unsigned char* data, int64_t n) {
  if (!run.mode.writes) {
    if (!run.mode.toStdout) return kStatusOk;
    const bool limited = cutAtLimit(run, &n);
    if (writeToStdout(run, data, n) != kStatusOk) return kStatusFail;
    return limited ? sayOutputLimit(run, name) : kStatusOk;
  }
  shortenName(name);
  if (create) {
    int e = run.out.isOpen() ? run.out.truncate() : run.out.create(run.dirs, name);
    if (e != 0) {
      ZS_ERR("[%s,%d]Can't open [%s]\n", ZS_NAME(name));
      sayReason("Cannot create the file", e, name);
      run.writeFailed = true;
      return kStatusFail;
    }
  } else if (!run.out.isOpen()) {
    ZS_ERR("[%s,%d]Can't open [%s]\n", ZS_NAME(name));
    return kStatusFail;
  }
  const bool limited = cutAtLimit(run, &n);
  int e = run.out.write(data, n);
  if (e == EFAULT) return kStatusSourceLost;  // the data are mapped pages of an archive cut under the run
  if (e != 0) {
    ZS_ERR("[%s,%d]Write error\n");
    sayReason("Cannot write the file", e, name);
    run.writeFailed = true;
    // A file cut by a failed write does not take the entry's name in extraction: a name only
    // ever holds a finished file. Recovery keeps what was written, and says how much.
    if (!run.mode.recover) {
      run.out.discard();
      ZS_ERR("[%s,%d]Unfinished file removed[%s]\n", ZS_NAME(name));
    }
    return kStatusFail;
  }
  run.outputTotal += static_cast<uint64_t>(n);
  return limited ? sayOutputLimit(run, name) : kStatusOk;
}

int funcEndEntryFile(Run& run, const char* name, const struct timespec* mtime) {
  if (!run.out.isOpen()) return kStatusOk;
  int e = run.out.finish(mtime);
  if (e == 0) return kStatusOk;
  ZS_ERR("[%s,%d]Write error\n");
  sayReason("Cannot write the file", e, name);
  run.writeFailed = true;
  return kStatusFail;
}

int funcOutputFd(Run& run) { return run.out.fd(); }

void funcSayStoredChunk(const Run& run, const char* name, int64_t consumed, int64_t n) {
  if (run.opt.quiet) return;
  ZS_ERR_NOW("[%s,%d]Writing Uncompressed data [%s,%" PRId64 ",%" PRId64 "]\n", ZS_NAME(name), consumed, n);
}

namespace {

// One block of stored data, written straight from where it lies, with its progress line.
int writeStored(Run& run, char* name, int create, int64_t consumed, const unsigned char* data, int64_t n) {
  if (!run.mode.writes) return funcExecuteWriteFile(run, name, create, data, n);
  funcSayStoredChunk(run, name, consumed, n);
  if (int status = funcExecuteWriteFile(run, name, create, data, n); status != 0) {
    if (status == kStatusSourceLost) return status;
    if (!run.outputLimited) ZS_ERR("[%s,%d]]Write error\n");
    return kStatusFail;
  }
  return kStatusOk;
}

// A stored chunk of this size or more has its CRC-32 taken on a thread of its own while the
// chunk is written: the sum and the copy into the file read the same bytes.
constexpr int64_t kSumBeside = 1 << 20;

int writeSummingBeside(Run& run, char* name, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                       Tally* tally) {
  uint32_t crc = tally->crc;
  std::thread sum;
  try {
    sum = std::thread([&crc, data, n] { crc = crc32Update(crc, data, static_cast<size_t>(n)); });
  } catch (const std::exception&) {
    tally->add(data, n);  // no thread to be had: the sum comes first, as on one thread
    return writeStored(run, name, first, consumed, data, n);
  }
  int status = writeStored(run, name, first, consumed, data, n);
  sum.join();
  tally->crc = crc;
  tally->size += static_cast<uint64_t>(n);
  return status;
}

// Writes n bytes of a stored chunk from where they lie; what runs past the declared size is not.
int writeStoredChunk(Run& run, Entry& entry, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                     Tally* tally) {
  char* name = entry.nm();
  bool over = tally && tally->bound != kNoBound && tally->size + static_cast<uint64_t>(n) > tally->bound;
  if (over) n = static_cast<int64_t>(tally->bound - tally->size);
  int status;
  if (tally && !tally->keepsAdler && run.opt.threads >= 2 && n >= kSumBeside) {
    status = writeSummingBeside(run, name, first, consumed, data, n, tally);
  } else {
    if (tally) tally->add(data, n);
    status = writeStored(run, name, first, consumed, data, n);
  }
  if (status == kStatusOk && over) return sayOverBound(entry, tally->bound);
  return status;
}

}  // namespace

// Stored data is written straight from the input buffer, without the synthetic header; what
// runs past the declared size is not.
int funcWriteUncompressedData(Run& run, Entry& entry, bool first, int64_t consumed, int64_t chunk_len, Tally* tally) {
  const unsigned char* data = first ? run.gcInFileData + kSyntheticLen : run.gcInFileData;
  int64_t n = first ? chunk_len - kSyntheticLen : chunk_len;
  return writeStoredChunk(run, entry, first, consumed, data, n, tally);
}

// Every directory along the name is opened without following a link, and made where it is
// missing; an existing directory is the common case.
int funcMakeDirFromFileName(Run& run, Entry& entry) {
  if (!run.mode.writes) return kStatusOk;
  const int len = static_cast<int>(entry.hdr.nameLen);
  char* name = entry.nm();
  int end = len;
  while (end > 0 && name[end - 1] != '/') end--;
  if (end == 0) return kStatusOk;
  int fd = outOpenDir(run.dirs, name, static_cast<size_t>(end), true);
  if (fd >= 0) {
    entry.dirMade = end == len;  // a directory entry's own directory, not a file's
    return kStatusOk;
  }
  sayReason("Cannot make the directory", -fd, name);
  entry.fail();
  return kStatusFail;
}

int funcMakeDir(Run& run, Entry& entry) {
  const uint32_t len = entry.hdr.nameLen;
  if (len == 0 || entry.nm()[len - 1] != '/') return kStatusOk;
  return funcMakeDirFromFileName(run, entry);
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

// Says what in a descriptor disagrees with the data; true when something does.
bool sayMismatch(Entry& entry, const DescriptorLayout& d, const unsigned char* fields, const StreamTotals& t) {
  uint32_t crc = getLe32(fields);
  uint64_t comp = d.size(fields + 4);
  uint64_t uncomp = d.size(fields + 4 + d.sizeLen);
  char what[200];
  int len = 0;
  if (crc != t.crc)
    len += snprintf(what + len, sizeof what - len, ", CRC-32 %08x (data %08x)", crc, t.crc);
  if (comp != t.compSize)
    len += snprintf(what + len, sizeof what - len, ", compressed size %" PRIu64 " (data %" PRIu64 ")", comp, t.compSize);
  if (uncomp != t.uncompSize)
    len += snprintf(what + len, sizeof what - len, ", uncompressed size %" PRIu64 " (data %" PRIu64 ")", uncomp,
                    t.uncompSize);
  if (len == 0) return false;
  ZS_ERR("[%s,%d]Data descriptor disagrees: %s[%s]\n", what + 2, ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "descriptor disagrees");
  return true;
}

// After the data, the bytes up to the next local header, when no descriptor is there.
int resyncForward(Run& run, Entry& entry) {
  if (run.mode.recover) return kStatusDamaged;
  ChunkFeed feed(run);
  int status = feed.fillRest();
  if (status) return status;
  return resyncAt(run, entry, feed.filled());
}

// The descriptor after a streamed entry's deflate data. Its signature is optional, and the
// CRC-32 may happen to look like one, so the reading that agrees with the data wins; with
// neither, a signature or a matching compressed size still marks a descriptor whose values
// differ. Without even that there is no descriptor, which is damage: the walk moves on to a
// local header found in the next chunk.
int readStreamedDescriptor(Run& run, Entry& entry, bool zip64, const StreamTotals& t, bool* mismatch) {
  const char* name = entry.nm();
  DescriptorLayout d(zip64);
  // Read where the data's last bytes left off in the buffer, when there is room, so that the
  // data and its descriptor stay one run of bytes that recovery can move back into.
  int64_t after = 0;
  int64_t held = run.fin.heldFrom(run.gcInFileData, &after);
  unsigned char* b = held >= 0 && held + d.signedLen() <= kBufSize ? run.gcInFileData + held : run.gcInFileData;
  int64_t got = run.fin.read(b, d.signedLen());
  if (got < 0) return sayChunkRead(got, d.signedLen());
  bool sig = got >= 4 && getLe32(b) == kSigDataDescriptor;
  int64_t needed = sig ? d.signedLen() : d.plainLen();
  if (got < needed) return sayChunkRead(got, needed);  // the archive ends inside it
  int64_t used;
  if (sig && agrees(d, b + 4, t)) {
    used = d.signedLen();
  } else if (agrees(d, b, t)) {
    used = d.plainLen();
  } else if (sig) {
    used = d.signedLen();
    *mismatch = sayMismatch(entry, d, b + 4, t);
  } else if (d.size(b + 4) == t.compSize) {
    used = d.plainLen();
    *mismatch = sayMismatch(entry, d, b, t);
  } else {
    if (run.fin.unread(b, got) != 0) return kStatusFail;
    ZS_ERR("[%s,%d]No data descriptor after the data[%s]\n", ZS_NAME(name));
    entry.fail();
    entry.note(Outcome::kDamaged, "no data descriptor");
    *mismatch = true;
    return resyncForward(run, entry);
  }
  return run.fin.unread(b + used, got - used) == 0 ? kStatusOk : kStatusFail;
}

// Stored data of unknown length ends at the first descriptor whose compressed size is the
// number of bytes since the data began and whose CRC-32 is theirs, and which the next
// record's "PK" or the end of the archive follows (12 zero bytes are a descriptor of nothing,
// so data that holds them would end there). The data is written as it is scanned, a chunk at
// a time; a descriptor may straddle two chunks, so the last bytes of a full chunk are handed
// back and read again at the start of the next one.
int copyStreamedStored(Run& run, Output& out, bool zip64, bool opaque, StreamTotals* t) {
  DescriptorLayout d(zip64);
  const int64_t lookahead = d.signedLen() + 2;
  uint64_t done = 0;  // data bytes in earlier chunks
  for (;;) {
    ChunkFeed feed(run);
    int64_t crcAt = 0;  // t->crc covers the data up to here in this chunk
    int64_t p = 0;
    int64_t descLen = 0;
    for (;; p++) {
      while (p + lookahead > feed.filled() && feed.canGrow())
        if (feed.more() < 0) return kStatusFail;
      int64_t avail = feed.filled() - p;
      if (avail < lookahead && feed.filled() == kBufSize) break;  // the chunk is full
      if (avail < d.plainLen()) {
        // Recovery keeps what came, less the last bytes, which may be a cut descriptor.
        if (run.mode.recover && out.write) writeStored(run, out.name, out.create, static_cast<int64_t>(done) + p, run.gcInFileData, p);
        return feed.sayCut();
      }
      const unsigned char* b = run.gcInFileData + p;
      uint64_t here = done + static_cast<uint64_t>(p);
      if (d.sizeLen == 4) here &= 0xffffffffu;
      // Here fewer bytes than the lookahead mean the archive ends: it may end inside the "PK".
      auto followed = [&](int64_t len) {
        return avail == len || (avail > len && b[len] == 'P' && (avail == len + 1 || b[len + 1] == 'K'));
      };
      // Data that is not the entry's own bytes (compressed or encrypted by a method the tool
      // cannot decode) has no CRC-32 to match: its descriptor is known by the compressed size
      // and the record that follows. Stored data's descriptor also matches the CRC-32, and then
      // needs no record after it (a stray byte there must not make the entry swallow the rest).
      bool anyUncomp = opaque;
      bool signedSizes = avail >= d.signedLen() && getLe32(b) == kSigDataDescriptor && d.size(b + 8) == here &&
                         (anyUncomp || d.size(b + 8 + d.sizeLen) == here);
      bool plainSizes = d.size(b + 4) == here && (anyUncomp || d.size(b + 4 + d.sizeLen) == here);
      bool signedFollowed = signedSizes && followed(d.signedLen());
      bool plainFollowed = plainSizes && followed(d.plainLen());
      if (opaque) {
        descLen = signedFollowed ? d.signedLen() : plainFollowed ? d.plainLen() : 0;
        if (descLen) break;
        continue;
      }
      if (here == 0) signedSizes = signedFollowed, plainSizes = plainFollowed;  // 12 zero bytes
      if (!signedSizes && !plainSizes) continue;
      t->crc = crc32Update(t->crc, run.gcInFileData + crcAt, static_cast<size_t>(p - crcAt));
      crcAt = p;
      if (signedSizes && getLe32(b + 4) == t->crc) descLen = d.signedLen();
      else if (plainSizes && getLe32(b) == t->crc) descLen = d.plainLen();
      if (descLen) break;
    }
    if (!opaque) t->crc = crc32Update(t->crc, run.gcInFileData + crcAt, static_cast<size_t>(p - crcAt));
    if (out.write) {
      int status = writeStored(run, out.name, out.create, static_cast<int64_t>(done) + p, run.gcInFileData, p);
      if (status) return status;
      out.create = false;
    }
    done += static_cast<uint64_t>(p);
    int64_t next = p + descLen;
    if (run.fin.unread(run.gcInFileData + next, feed.filled() - next) != 0) {
      ZS_ERR("[%s,%d]]rewind file error\n");
      return kStatusFail;
    }
    if (descLen) {
      t->compSize = t->uncompSize = done;
      return kStatusOk;
    }
  }
}

// The decoder an entry's method chooses, set up for the entry; nullptr (said) when it cannot be.
std::unique_ptr<Decoder> makeMethodDecoder(const LFileHdr& hdr, const char* name) {
  DecoderParams p;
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

// An encrypted entry's data is decrypted in front of its method's decoder.
std::unique_ptr<Decoder> makeDecoder(const Entry& entry, const LFileHdr& hdr, const char* name) {
  std::unique_ptr<Decoder> dec = makeMethodDecoder(hdr, name);
  if (!dec || !entry.crypt) return dec;
  int64_t dataLen = funcIsStreamed(hdr) ? -1 : static_cast<int64_t>(hdr.compSize);
  dec = makeDecryptingDecoder(std::move(dec), *entry.crypt, dataLen);
  if (!dec) ZS_ERR("[%s,%d]Cannot set up the decryption[%s]\n", ZS_NAME(name));
  return dec;
}

// A streamed AES entry's authentication code follows the end of its data.
int takeStreamedTrailer(Run& run, Entry& entry, Decoder& dec, uint64_t* taken) {
  size_t len = dec.trailerLen();
  if (len == 0) return kStatusOk;
  unsigned char code[16];
  int64_t got = run.fin.read(code, static_cast<int64_t>(len));
  if (got != static_cast<int64_t>(len)) return sayChunkRead(got, static_cast<int64_t>(len));
  dec.takeTrailer(code);
  *taken += len;
  if (!dec.authentic()) entry.authFailed = true;
  return kStatusOk;
}

// The decoder's use of its library ends with the entry.
int endDecoder(Decoder& dec) {
  const char* why = dec.finish();
  if (!why) return kStatusOk;
  ZS_ERR("[%s,%d]inflateEnd Err[%s]\n", why);
  return kStatusFail;
}

// A streamed entry's data ends where its decoder says its stream ends; the bytes read past
// that end are handed back for the descriptor and the next record.
int decodeStreamed(Run& run, const LFileHdr& hdr, Output& out, StreamTotals* t) {
  Entry& entry = out.entry;
  std::unique_ptr<Decoder> dec = makeDecoder(entry, hdr, out.name);
  if (!dec) return kStatusFail;
  Tally tally;
  out.tally = &tally;
  out.dec = dec.get();
  out.method = hdr.method;
  if (hdr.method != kMethodDeflate) out.blockSize = kDecodedBlock;
  DecodeIo io;
  uint64_t taken = 0;
  bool end = false;
  int status = kStatusOk;
  while (status == kStatusOk && !end) {
    ChunkFeed feed(run);
    io.avail_in = 0;
    status = funcExecuteDecompress(run, out, io, 0, &feed, &end);
    taken += static_cast<uint64_t>(feed.filled()) - io.avail_in;
  }
  if (status == kStatusOk) {
    t->crc = tally.crc;
    t->compSize = taken;
    t->uncompSize = tally.size;
    if (run.fin.unread(const_cast<unsigned char*>(io.next_in), static_cast<int64_t>(io.avail_in)) != 0) {
      ZS_ERR("[%s,%d]]rewind file error\n");
      status = kStatusFail;
    }
  }
  if (status == kStatusOk) status = takeStreamedTrailer(run, entry, *dec, &t->compSize);
  if (entry.crypt && entry.crypt->crcUnused()) t->crc = 0;  // as AE-2's descriptor gives it
  int ended = endDecoder(*dec);
  return ended ? ended : status;
}

}  // namespace

namespace {

// Stored entries from this size on are written from the archive's pages mapped into memory,
// chunk by chunk, rather than read into the input buffer first.
constexpr uint64_t kMapFrom = 4 << 20;

// The next chunk of a stored entry, mapped on a thread of its own while the walk writes the
// one before: the walk's thread then only writes. Where there is no thread to be had, the
// chunk is mapped when it comes.
class MapAhead {
 public:
  explicit MapAhead(const ArchiveReader& fin) : fin_(fin) {}
  ~MapAhead() {
    wait();
    next_.unmap();
  }
  MapAhead(const MapAhead&) = delete;
  MapAhead& operator=(const MapAhead&) = delete;

  // Maps the n bytes at `offset` (the chunk after the one about to be written).
  void start(uint64_t offset, int64_t n) {
    wait();
    next_.unmap();
    try {
      thread_ = std::thread([this, offset, n] { next_ = fin_.mapAt(offset, n); });
    } catch (const std::exception&) {
    }
  }
  // What was mapped ahead, for the reader to take.
  MappedPages* pages() {
    wait();
    return &next_;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  const ArchiveReader& fin_;
  std::thread thread_;
  MappedPages next_;
};

// The entry's next chunk, as funcReadChunk would read it (the same length and count), mapped
// instead (or taken from what was mapped ahead): its data and in *n their length, or nullptr
// where it cannot be (the chunk is then read; where the archive ends inside it, the read says
// so).
const unsigned char* mapChunk(Run& run, int64_t& chunk_len, int64_t& consumed, uint64_t compSize, int64_t* n,
                              MapAhead& ahead) {
  const int64_t length = funcChunkLength(consumed, static_cast<int64_t>(compSize));
  *n = consumed == 0 ? length - kSyntheticLen : length;
  const unsigned char* p = run.fin.readMapped(*n, ahead.pages());
  if (!p) return nullptr;
  chunk_len = length;
  consumed += length;
  return p;
}

// A stored chunk written from mapped pages. Where the archive was cut under them, what the
// chunk put out is taken back (the file as it was before it, the tally too) and
// kStatusSourceLost comes back, without a word: the chunk is to be read instead.
int writeMappedChunk(Run& run, Entry& entry, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                     Tally* tally) {
  const Tally kept = *tally;
  const off_t sizeBefore = first ? 0 : lseek(funcOutputFd(run), 0, SEEK_CUR);
  int step = writeStoredChunk(run, entry, first, consumed, data, n, tally);
  const bool lost = step == kStatusSourceLost || run.fin.mappingLost();
  run.fin.unmap();
  if (!lost) return step;
  *tally = kept;
  if (first) {
    run.out.discard();
  } else if (ftruncate(funcOutputFd(run), sizeBefore) != 0 || lseek(funcOutputFd(run), sizeBefore, SEEK_SET) < 0) {
    return kStatusFail;
  }
  return kStatusSourceLost;
}

}  // namespace

// Every sized entry's data, whatever its method, chunk by chunk (only the first when
// `firstChunkOnly`): stored data is written straight from the input buffer (or from the
// archive's mapped pages), everything else goes through its decoder. Data after the end of a
// decoder's stream, up to the size, is read past by the caller. Recovery decodes even the part
// of a chunk that the archive cut short.
int funcDecodeSized(Run& run, Entry& entry, const LFileHdr& hdr, Tally& tally, bool firstChunkOnly, DecodedEntry* e) {
  char* name = entry.nm();
  entry.deflateEnded = false;
  if (funcFastInflateFits(run, entry, hdr, firstChunkOnly)) {
    int status = kStatusOk;
    if (funcFastInflate(run, hdr, name, tally, e, &status)) {
      keepChunkTail(run, entry, e->chunkLen);
      return kStatusOk;
    }
    if (status) return status;
  }
  std::unique_ptr<Decoder> dec = makeDecoder(entry, hdr, name);
  if (!dec) return kStatusFail;
  Output out{entry, name, true, true, &tally, dec.get(), hdr.method};
  if (hdr.method != kMethodDeflate && hdr.method != kMethodStored) out.blockSize = kDecodedBlock;
  tally.keepsAdler = !run.mode.writes;
  int64_t consumed = 0;
  int status = kStatusOk;
  entry.deflateEnded = false;
  bool end = false;
  // Only into files: a chunk written from pages that an archive cut under the run took away
  // is taken back and read again, which output already printed could not be.
  bool mapStored =
      dec->copiesInput() && run.mode.writes && !run.mode.recover && !firstChunkOnly && hdr.compSize >= kMapFrom;
  const int64_t dataEnd = static_cast<int64_t>(hdr.compSize) + kSyntheticLen;
  MapAhead ahead(run.fin);
  do {
    int64_t before = consumed;
    int64_t mappedLen = 0;
    const unsigned char* mapped =
        mapStored ? mapChunk(run, e->chunkLen, consumed, hdr.compSize, &mappedLen, ahead) : nullptr;
    // With threads to spare, the chunk after this one is mapped while this one is written.
    if (mapped && run.opt.threads >= 2 && consumed < dataEnd)
      ahead.start(run.fin.offset(), funcChunkLength(consumed, static_cast<int64_t>(hdr.compSize)));
    int read = mapped ? kStatusOk : funcGetDecompressData(run, e->chunkLen, consumed, static_cast<int64_t>(hdr.compSize));
    e->consumed = consumed;
    if (read) {
      e->cut = true;
      status = read;
      if (read < 0 || !run.mode.recover) break;
      int64_t archiveBefore = before == 0 ? 0 : before - kSyntheticLen;
      int64_t got = static_cast<int64_t>(run.fin.offset() - e->dataStart) - archiveBefore;
      e->chunkLen = before == 0 ? got + kSyntheticLen : got;
    }
    bool first = before == 0;
    int step;
    if (mapped) {
      step = writeMappedChunk(run, entry, first, consumed, mapped, mappedLen, &tally);
      if (step == kStatusSourceLost) {
        // The archive was cut under the mapping: this chunk is read again, and the rest.
        mapStored = false;
        ahead.pages()->unmap();
        consumed = before;
        if (run.fin.rewindTo(run.fin.offset() - static_cast<uint64_t>(mappedLen)) != 0) {
          ZS_ERR("[%s,%d]]rewind file error\n");
          status = kStatusFail;
        }
        continue;
      }
    } else if (dec->copiesInput()) {
      step = funcWriteUncompressedData(run, entry, first, consumed, e->chunkLen, &tally);
    } else {
      DecodeIo io;
      io.next_in = run.gcInFileData + (first ? kSyntheticLen : 0);
      io.avail_in = static_cast<size_t>(e->chunkLen - (first ? kSyntheticLen : 0));
      step = funcExecuteDecompress(run, out, io, e->chunkLen, nullptr, &end);
      keepChunkTail(run, entry, e->chunkLen);
    }
    if (!read) status = step;
    if (read && (step == kStatusDamaged || step == kStatusOver)) break;
  } while (status == kStatusOk && !end && !firstChunkOnly &&
           consumed < static_cast<int64_t>(hdr.compSize) + kSyntheticLen);
  e->ended = end;
  // The code is known only once all the data was read (check mode may stop after a chunk).
  bool allRead = consumed >= static_cast<int64_t>(hdr.compSize) + kSyntheticLen;
  if (entry.crypt && status == kStatusOk && !e->cut && allRead && !dec->authentic()) entry.authFailed = true;
  int ended = endDecoder(*dec);
  return ended ? ended : status;
}

// An AES entry whose code does not match: the password fitted, the data is not what was
// stored (or the password passed its 2-byte check by chance).
static void sayAuthFailed(Entry& entry) {
  ZS_ERR("[%s,%d]Authentication failed[%s]\n", ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "authentication failed");
}

bool funcIsStreamed(const LFileHdr& hdr) {
  return (hdr.flags & kFlagDescriptor) && (hdr.compSize == 0 || (hdr.compSize == kZip64Marker && hdr.zip64));
}

int funcExtractStreamed(Run& run, Entry& entry, const LFileHdr& hdr, bool write, bool* mismatch, uint64_t* compSize,
                        uint64_t* uncompSize) {
  char* name = entry.nm();
  Output out{entry, name, write, true, nullptr, nullptr, hdr.method};
  StreamTotals t;
  // Data the tool does not decode (an unknown method, encryption) is only read past.
  bool opaque = (hdr.flags & kFlagEncrypted) || !funcCanDecode(hdr.method);
  int status;
  if (hdr.method == kMethodStored || opaque) {
    status = copyStreamedStored(run, out, hdr.zip64, opaque, &t);
  } else {
    status = kStatusOk;
    bool proved = funcFastStreamedFits(run, entry, hdr) && funcFastInflateStreamed(run, hdr, name, write, &t, &status);
    if (!proved && status == kStatusOk) {
      status = decodeStreamed(run, hdr, out, &t);
      if (status == kStatusOk) status = readStreamedDescriptor(run, entry, hdr.zip64, t, mismatch);
      if (status == kStatusOk && entry.authFailed) {
        if (!run.mode.recover) sayAuthFailed(entry);
        *mismatch = true;
      }
    }
  }
  if (compSize) *compSize = t.compSize;
  if (uncompSize) *uncompSize = t.uncompSize;
  if (status == kStatusOk && !opaque) entry.tally(t.crc, t.uncompSize);
  return status;
}

// Holds what came out against the entry's CRC-32 (the header's, or its descriptor's) and its
// declared size; says what differs. True when the entry is whole.
bool funcCheckEntry(Run& run, Entry& entry, const LFileHdr& hdr, const Tally& t, bool takeDescriptor) {
  const char* name = entry.nm();
  uint32_t want = funcExpectedCrc(run, hdr, takeDescriptor);
  entry.tally(t.crc, t.size);
  if (entry.authFailed) {
    sayAuthFailed(entry);
    return false;
  }
  if (entry.crypt && entry.crypt->crcUnused()) want = t.crc;  // AE-2 carries no CRC-32
  if (t.crc != want) {
    ZS_ERR("[%s,%d]CRC-32 error: the archive says %08x, the data gives %08x[%s]\n", want, t.crc, ZS_NAME(name));
    funcSayPasswordMayBeWrong(entry);
    entry.fail();
    entry.note(Outcome::kDamaged, "CRC-32 differs");
    return false;
  }
  if (t.bound != kNoBound && t.size < t.bound) {
    ZS_ERR("[%s,%d]Less data than declared: %" PRIu64 " of %" PRIu64 " bytes[%s]\n", t.size, t.bound, ZS_NAME(name));
    entry.fail();
    entry.note(Outcome::kDamaged, "less data than declared");
    return false;
  }
  return true;
}

namespace {

// Reads past what is left of a sized entry's data after the entry stopped early.
int skipRestOfData(Run& run, int64_t consumed, int64_t compSize) {
  int64_t chunk_len = 0;
  while (consumed < compSize + kSyntheticLen) {
    int status = funcGetDecompressData(run, chunk_len, consumed, compSize);
    if (status) return status;
  }
  return kStatusOk;
}

int sayCutShort(Entry& entry) {
  entry.note(Outcome::kCut, "data cut short");
  ZS_ERR("[%s,%d]Entry cut short[%s]\n", ZS_NAME(entry.nm()));
  return kStatusShort;
}

// Every method through the one chunk loop; a sound entry leaves the archive on the byte after
// its data (and its descriptor), its output checked against its CRC-32 and size.
int extractEntryData(Run& run, Entry& entry, const LFileHdr& hdr) {
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  int status = funcDecodeSized(run, entry, hdr, tally, false, &e);
  // The deflate data ended before the size did: the output is all there is of the entry.
  if (entry.deflateEnded) funcCheckEntry(run, entry, hdr, tally, false);
  if (status == kStatusResync) return kStatusOk;
  if (status == kStatusOver) return run.outputLimited ? kStatusFail : skipRestOfData(run, e.consumed, hdr.compSize);
  if (status == kStatusOk && e.ended) status = skipRestOfData(run, e.consumed, hdr.compSize);
  if (status == kStatusDamaged) return skipRestOfData(run, e.consumed, hdr.compSize);  // encrypted: said
  if (status > 0) return sayCutShort(entry);
  if (status == kStatusOk) funcCheckEntry(run, entry, hdr, tally, true);
  return status;
}

// The data of an entry that creates no file: read past, chunk by chunk, or for a streamed
// entry to the end of its data and descriptor.
int readPastData(Run& run, Entry& entry, const LFileHdr& hdr) {
  if (!funcIsStreamed(hdr)) return funcSkipEntryData(run, hdr.compSize);
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, false, &mismatch);
  return status == kStatusResync ? kStatusOk : status;
}

void sayDamaged(Entry& entry, const char* why);

// Once a run, after the first encrypted entry it had no password for: how to give one.
void sayHowToGivePassword(Run& run) {
  if (run.passwordHinted || run.opt.quiet) return;
  run.passwordHinted = true;
  ZS_ERR("[%s,%d]No password: give it in ZIPSIEVE_PASSWORD or in a file named by --password-file=FILE\n");
}

// Asked once, at the run's first encrypted entry, when neither the environment nor a file
// gave one.
bool havePassword(Run& run) {
  if (!run.passwordAsked) {
    run.passwordAsked = true;
    zsProgressClear();  // the prompt is on the same terminal
    run.hasPassword = funcAskPassword(&run.password);
  }
  return run.hasPassword;
}

}  // namespace

int funcOpenEncrypted(Run& run, Entry& entry, LFileHdr* plain, EntryCrypt* c, bool* open) {
  const LFileHdr& hdr = entry.hdr;
  const char* nm = entry.nm();
  *open = false;
  // Recovery names a damaged entry as such; one that could not be decrypted (no password, a
  // wrong one, a scheme the tool does not know) is not damaged, and is counted apart.
  bool stillEncrypted = false;
  auto refuse = [&](const char* why) {
    if (why) {
      ZS_ERR("[%s,%d]%s[%s]\n", why, ZS_NAME(nm));
      bool wrong = strcmp(why, "Wrong password") == 0;
      entry.fail(wrong ? Outcome::kWrongPassword : Outcome::kNotWritten, wrong ? nullptr : why);
    }
    if (run.mode.recover && stillEncrypted) entry.counted = Counted::kEncrypted;
    else if (run.mode.recover) sayDamaged(entry, "not extracted");
    return readPastData(run, entry, hdr);
  };
  const char* why = funcEntryCrypt(hdr, entry.extraBytes(), hdr.extraLen, c);
  stillEncrypted = true;
  if (why) {
    ZS_ERR("[%s,%d]%s, not extracted[%s]\n", why, ZS_NAME(nm));
    entry.fail(Outcome::kNotWritten, why);
    return refuse(nullptr);
  }
  if (!havePassword(run)) {
    funcSayNotExtracted(entry, EntryKind::kEncrypted, hdr);
    sayHowToGivePassword(run);
    return refuse(nullptr);
  }
  stillEncrypted = false;
  *plain = hdr;
  plain->flags &= static_cast<uint16_t>(~kFlagEncrypted);
  plain->method = c->realMethod;
  EntryKind kind = funcEntryKind(*plain, nm);
  if (kind == EntryKind::kUnknownMethod || kind == EntryKind::kNoData) {
    funcSayNotExtracted(entry, kind, *plain);
    return refuse(nullptr);
  }
  // Stored data has no end of its own to find, and encrypted, no CRC-32 to find it by.
  if (kind == EntryKind::kStreamed && plain->method == kMethodStored)
    return refuse("Encrypted stored data whose sizes follow it, not extracted");
  bool sized = kind == EntryKind::kData;
  if (sized && hdr.compSize < c->headerLen() + c->trailerLen()) return refuse("Encrypted data shorter than its encryption header");
  size_t avail = 0;
  const unsigned char* header = run.fin.peek(c->headerLen(), &avail);
  if (!header) return kStatusFail;
  if (avail < c->headerLen()) return refuse(nullptr);  // the archive ends here: the read past says so
  stillEncrypted = true;
  if (!funcCheckPassword(*c, run.password, header)) return refuse("Wrong password");
  *open = true;
  return kStatusOk;
}

namespace {

// An encrypted entry whose password fits goes the way of any entry of its real method.
int extractEncrypted(Run& run, Entry& entry) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, entry, &plain, &c, &open);
  if (!open) return status;
  if (funcRefuseLinkedPath(run, entry)) return readPastData(run, entry, entry.hdr);
  CryptScope scope(entry, c);
  if (!funcIsStreamed(plain)) return extractEntryData(run, entry, plain);
  bool mismatch = false;
  status = funcExtractStreamed(run, entry, plain, true, &mismatch);
  if (status == kStatusShort) return sayCutShort(entry);
  return status == kStatusResync ? kStatusOk : status;
}

// One entry, its kind told by its local header.
int extractEntry(Run& run, Entry& entry) {
  const LFileHdr& hdr = entry.hdr;
  char* nm = entry.nm();
  if (funcPassedOver(run, nm)) return readPastData(run, entry, hdr);
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:  // without its compressed size, its data cannot be found, nor what follows
      funcSayNotExtracted(entry, kind, hdr);
      return hdr.compSize == kZip64Marker ? kStatusFail : readPastData(run, entry, hdr);
    case EntryKind::kDirectory:
      if (!funcRefuseLinkedPath(run, entry)) funcMakeDir(run, entry);
      return readPastData(run, entry, hdr);
    case EntryKind::kEncrypted:
      return extractEncrypted(run, entry);
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(entry, kind, hdr);
      return readPastData(run, entry, hdr);
    case EntryKind::kNoData:
      funcSayNotExtracted(entry, kind, hdr);
      return kStatusOk;
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, entry)) return readPastData(run, entry, hdr);
  if (kind == EntryKind::kEmptyFile) {
    int status = funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0);
    if (status == kStatusOk) funcCheckEntry(run, entry, hdr, Tally{}, false);  // a CRC-32 of nothing is 0
    return status;
  }
  if (kind == EntryKind::kData) return extractEntryData(run, entry, hdr);
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, true, &mismatch);
  if (status == kStatusShort) return sayCutShort(entry);
  return status == kStatusResync ? kStatusOk : status;
}

}  // namespace

namespace {

// What became of the entry, into the run's tallies: a failure said makes the run not whole;
// recovery counts the entry intact, damaged or still encrypted.
void countEntry(Run& run, const Entry& entry) {
  if (entry.failed) run.failed++;
  switch (entry.counted) {
    case Counted::kIntact: run.intact++; break;
    case Counted::kDamaged: run.damaged++; break;
    case Counted::kEncrypted: run.encryptedUnread++; break;
    case Counted::kNone: break;
  }
}

}  // namespace

int funcStartEntry(Run& run, Entry& entry) {
  entry.headerAt = run.recordAt;
  bool zip64 = run.lastZip64;
  const uint64_t said = zsSaidCount();
  int status = funcReadLFileHdr(run.fin, entry, &zip64);
  run.lastZip64 = zip64;
  entry.quietHeader = zsSaidCount() == said;
  return status;
}

int funcCloseEntry(Run& run, Entry& entry) {
  if (entry.ended) return kStatusOk;
  entry.ended = true;
  struct timespec mtime;
  bool timed = funcEntryTime(entry.hdr, entry.extraBytes(), entry.hdr.extraLen, &mtime);
  // An entry passed over (-n, --exclude) or refused made nothing: nothing of it is noted.
  const bool dir = entry.dirMade;
  const bool file = entry.fileMade || run.out.isOpen();
  int status = entry.fileMade ? kStatusOk : funcEndEntryFile(run, entry.nm(), timed ? &mtime : nullptr);
  entry.wrote = status == kStatusOk && run.mode.writes && (file || dir);
  if (entry.wrote) run.meta.noteEntry(run.dirs, entry.headerAt, entry.nm(), dir && timed ? &mtime : nullptr);
  return status;
}

int funcEndEntry(Run& run, Entry& entry) {
  int status = funcCloseEntry(run, entry);
  // An entry whose file could not be given its name did not come out.
  if (status != kStatusOk && entry.counted == Counted::kIntact) sayDamaged(entry, "not written");
  countEntry(run, entry);
  if (run.report) run.report->entry(entry, entry.wrote ? entry.nm() : nullptr);
  return status;
}

int funcExtractLocalFile(Run& run, Entry& entry) {
  int status = extractEntry(run, entry);
  int named = funcEndEntry(run, entry);
  return status ? status : named;
}

// ---- Recovery mode ----

// A local header is plausible when its fixed fields make sense: a known method, a name of at
// least one byte without zero bytes, and where the archive's size is known, data that fits
// in what is left of it (unless the sizes follow the data). The central directory and end
// records are taken on their signature and lengths, so that damage just before the central
// directory does not pass it over as garbage.
int funcPlausibleRecord(const unsigned char* p, int64_t avail, bool atEnd, int64_t remaining) {
  auto need = [&](int64_t n) { return avail >= n ? 1 : atEnd ? 0 : static_cast<int>(-n); };
  if (int r = need(4); r != 1) return r;
  uint32_t sig = getLe32(p);
  if (sig == kSigLocalHdr) {
    if (int r = need(30); r != 1) return r;
    uint16_t method = getLe16(p + 8);
    uint32_t compSize = getLe32(p + 18);
    uint16_t nameLen = getLe16(p + 26);
    uint16_t extraLen = getLe16(p + 28);
    bool streamed = getLe16(p + 6) & kFlagDescriptor;
    if (!knownMethod(method) || nameLen == 0) return 0;
    if (int r = need(30 + nameLen); r != 1) return r;
    if (memchr(p + 30, 0, nameLen)) return 0;
    if (remaining >= 0 && !streamed && compSize != kZip64Marker &&
        30 + nameLen + extraLen + static_cast<int64_t>(compSize) > remaining)
      return 0;
    return 1;
  }
  if (sig == kSigCentralHdr) {
    if (int r = need(46); r != 1) return r;
    int64_t len = 46 + getLe16(p + 28) + getLe16(p + 30) + getLe16(p + 32);
    return getLe16(p + 28) > 0 && (remaining < 0 || len <= remaining);
  }
  if (sig == kSigEndOfCentralDir) {
    if (int r = need(22); r != 1) return r;
    return remaining < 0 || 22 + getLe16(p + 20) <= remaining;
  }
  if (sig == kSigDigitalSig) {
    if (int r = need(6); r != 1) return r;
    return remaining < 0 || 6 + getLe16(p + 4) <= remaining;
  }
  return sig == kSigZip64End || sig == kSigZip64Locator;
}

bool funcDescriptorHere(Run& run) {
  size_t avail = 0;
  const unsigned char* p = run.fin.peek(4, &avail);
  return p && avail == 4 && getLe32(p) == kSigDataDescriptor;
}

int funcPlausibleHere(Run& run, bool checkSizes) {
  int64_t size = checkSizes ? run.fin.sizeIfKnown() : -1;
  int64_t remaining = size < 0 ? -1 : size - static_cast<int64_t>(run.fin.offset());
  size_t want = 4;
  for (;;) {
    size_t avail = 0;
    const unsigned char* p = run.fin.peek(want, &avail);
    if (!p) return 0;
    int r = funcPlausibleRecord(p, static_cast<int64_t>(avail), avail < want, remaining);
    if (r >= 0) return r;
    want = static_cast<size_t>(-r);
  }
}

// The scan reads the archive a chunk at a time and tests every "PK" in it. A record that
// starts too near a full chunk's end to be judged is tested again at the start of the next
// chunk: the bytes from there on are handed back for it. With `keepAs`, the bytes passed over
// are a stored entry's data of unknown length, and are written to its file.
int64_t funcScanForward(Run& run, Entry* keepAs, uint32_t* crc) {
  uint64_t start = run.fin.offset();
  int64_t size = run.fin.sizeIfKnown();
  bool create = true;
  auto pass = [&](int64_t upto) {
    if (!keepAs) return;
    if (writeStored(run, keepAs->nm(), create, static_cast<int64_t>(run.fin.offset() - start), run.gcInFileData, upto) != 0)
      keepAs->notWritten = true;
    *crc = crc32Update(*crc, run.gcInFileData, static_cast<size_t>(upto));
    create = false;
  };
  for (;;) {
    ChunkFeed feed(run);
    int64_t p = 0;
    for (;;) {
      while (feed.filled() - p < 4 && feed.canGrow())
        if (feed.more() < 0) return -1;
      int64_t avail = feed.filled() - p;
      if (avail < 4) break;
      const void* hit = memmem(run.gcInFileData + p, static_cast<size_t>(avail), "PK", 2);
      if (!hit) {
        p = feed.filled() - 1;  // a "P" at the very end may start a record
        continue;
      }
      p = static_cast<const unsigned char*>(hit) - run.gcInFileData;
      int r;
      for (;;) {
        avail = feed.filled() - p;
        int64_t at = static_cast<int64_t>(run.fin.offset()) - avail;
        r = funcPlausibleRecord(run.gcInFileData + p, avail, !feed.canGrow(), size < 0 ? -1 : size - at);
        if (r >= 0 || !feed.canGrow()) break;
        if (feed.more() < 0) return -1;
      }
      if (r == 1) {
        run.fin.unread(run.gcInFileData + p, feed.filled() - p);
        pass(p);
        return static_cast<int64_t>(run.fin.offset() - start);
      }
      if (r < 0) break;
      p++;
    }
    if (feed.ended()) {
      pass(feed.filled());
      return static_cast<int64_t>(run.fin.offset() - start);
    }
    run.fin.unread(run.gcInFileData + p, feed.filled() - p);
    pass(p);
  }
}

namespace {

void sayDamaged(Entry& entry, const char* why) {
  ZS_ERR("[%s,%d]Damaged entry, %s[%s]\n", why, ZS_NAME(entry.nm()));
  entry.counted = Counted::kDamaged;
  Outcome o = strcmp(why, "data cut short") == 0 ? Outcome::kCut
              : strcmp(why, "not written") == 0  ? Outcome::kNotWritten
                                                 : Outcome::kDamaged;
  entry.note(o, why);
}

// A file whose write failed keeps what was written under its name: the line says how much of
// it there is (of how much, where the header gives the size).
void sayNotWritten(Run& run, Entry& entry, const LFileHdr& hdr) {
  if (!run.out.isOpen()) return sayDamaged(entry, "not written");
  char why[96];
  if (funcIsStreamed(hdr))
    snprintf(why, sizeof why, "not written, cut at %" PRIu64 " bytes", run.out.written());
  else
    snprintf(why, sizeof why, "not written, cut at %" PRIu64 " of %" PRIu64 " bytes", run.out.written(),
             funcDeclaredSize(hdr));
  sayDamaged(entry, why);
}

// After damage in an entry that gave its sizes: where those sizes say the next record
// begins, when one plausibly begins there. Otherwise the search starts from the damage,
// whose bytes are still held when the gap fits in the input buffer.
int resumeAtSizes(Run& run, uint64_t expected) {
  uint64_t here = run.fin.offset();
  int64_t size = run.fin.sizeIfKnown();
  if (expected < here || (size >= 0 && expected > static_cast<uint64_t>(size))) return kStatusDamaged;
  int64_t gap = static_cast<int64_t>(expected - here);
  bool held = gap <= kBufSize;
  if (held) {
    int64_t got = run.fin.read(run.gcInFileData, gap);
    if (got < gap) {
      if (got > 0) run.fin.unread(run.gcInFileData, got);
      return kStatusDamaged;
    }
  } else {
    int status = funcSkipEntryData(run, gap - kSyntheticLen);
    if (status) return status;
  }
  if (funcPlausibleHere(run, false) == 1) return kStatusOk;
  if (held && gap > 0) run.fin.unread(run.gcInFileData, gap);
  return kStatusDamaged;
}

// A stored entry whose size runs past the end of the archive, or differs from its
// uncompressed size: the size is not to be trusted, so the data runs to the next plausible
// record (or to the end, for a cut archive).
int recoverStoredOfUnknownLength(Run& run, Entry& entry, const LFileHdr& hdr, const char* why) {
  uint32_t crc = 0;
  int64_t got = funcScanForward(run, &entry, &crc);
  if (got < 0) return kStatusFail;
  // Whole only when the bytes found are as many as one of the sizes says, and theirs is the CRC-32.
  bool sized = static_cast<uint64_t>(got) == hdr.uncompSize || static_cast<uint64_t>(got) == hdr.compSize;
  if (crc == hdr.crc32 && sized && !entry.notWritten) entry.counted = Counted::kIntact;
  else sayDamaged(entry, entry.notWritten ? "not written" : why);
  return kStatusOk;
}

// A size 1 to 3 bytes too large leaves the next record's first bytes at the end of the
// entry's last chunk, which is still held: the walk may resume there.
int resumeNearSizes(Run& run, int64_t chunk_len, bool firstChunk) {
  if (funcPlausibleHere(run, false) == 1 || funcDescriptorHere(run)) return kStatusOk;
  int64_t held = chunk_len - (firstChunk ? kSyntheticLen : 0);
  for (int64_t k = 1; k <= 3 && k <= held; k++) {
    unsigned char* at = run.gcInFileData + chunk_len - k;
    if (run.fin.unread(at, k) != 0) break;
    if (funcPlausibleHere(run, false) == 1) return kStatusOk;
    run.fin.read(at, k);  // served from where they lie: the position is as before
  }
  return kStatusDamaged;
}

// Damage in deflate data costs only the blocks it falls in: the output after it, decoded from
// the next sound block, is written where it belongs, and the line says what was recovered.
bool recoverTail(Run& run, Entry& entry, const LFileHdr& hdr, const DecodedEntry& e, bool decoderFailed,
                 const char* why) {
  TailRecovery r;
  if (!funcRecoverTail(run, entry, hdr, e, decoderFailed, &r)) return false;
  if (r.writeFailed) {
    entry.notWritten = true;
    sayDamaged(entry, "not written");
    return true;
  }
  const char* name = entry.nm();
  if (!r.placed) {
    ZS_ERR("[%s,%d]Damaged entry, %s, %" PRIu64 " bytes recovered after the damage, placed after the first %" PRIu64
           " bytes[%s]\n",
           why, r.recovered, r.prefix, ZS_NAME(name));
  } else {
    std::string lost;
    for (const auto& span : r.lost)
      lost += (lost.empty() ? ", bytes " : ", ") + std::to_string(span.first) + "-" + std::to_string(span.second);
    if (!lost.empty()) lost += " lost";
    ZS_ERR("[%s,%d]Damaged entry, %s, %" PRIu64 " of %" PRIu64 " bytes recovered%s[%s]\n", why, r.recovered,
           r.declared, lost.c_str(), ZS_NAME(name));
  }
  entry.counted = Counted::kDamaged;
  entry.note(Outcome::kPartial, why);
  entry.lost.insert(entry.lost.end(), r.lost.begin(), r.lost.end());
  return true;
}

// An entry that gave its sizes, in recovery: as extraction, but every byte decoded is kept,
// the CRC-32 is checked, and damage is followed by the move to the next record. A stored
// entry whose size runs past the end of the archive, or differs from its uncompressed size:
// the size is not to be trusted, so the data runs to the next plausible record (or to the
// end, for a cut archive).
int recoverSized(Run& run, Entry& entry, const LFileHdr& hdr) {
  const uint64_t dataStart = entry.dataAt;
  int64_t size = run.fin.sizeIfKnown();
  bool plainStored = hdr.method == 0 && !entry.crypt;  // encrypted, its sizes differ by the header
  if (plainStored && size >= 0 && dataStart + hdr.compSize > static_cast<uint64_t>(size))
    return recoverStoredOfUnknownLength(run, entry, hdr, "size runs past the end");
  if (plainStored && hdr.compSize != hdr.uncompSize) return recoverStoredOfUnknownLength(run, entry, hdr, "sizes disagree");
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  e.dataStart = dataStart;
  int status = funcDecodeSized(run, entry, hdr, tally, false, &e);
  if (entry.deflateEnded) {
    // The deflate data ended before the size said: the size is wrong, the data may be whole.
    if (tally.crc != hdr.crc32) sayDamaged(entry, "CRC-32 differs");
    else entry.counted = Counted::kIntact;
    return funcPlausibleHere(run, false) == 1 ? kStatusOk : kStatusDamaged;
  }
  if (status == kStatusOk && e.ended) {
    status = skipRestOfData(run, e.consumed, hdr.compSize);  // data after the end of the decoder's stream
    e.cut = status != kStatusOk;
  }
  const char* why = e.cut && status < 0         ? "read failed"
                    : e.cut                     ? "data cut short"
                    : status == kStatusDamaged  ? (hdr.method == kMethodDeflate ? "inflate error" : "decoding error")
                    : status == kStatusOver     ? "more data than declared"
                    : status != kStatusOk       ? "not written"
                    : entry.authFailed          ? "authentication failed"
                                                : nullptr;
  if (why) {
    bool wrongData = status == kStatusDamaged || (status == kStatusOver && !run.outputLimited);
    if (status != kStatusOk && !e.cut && status != kStatusDamaged && status != kStatusOver) sayNotWritten(run, entry, hdr);
    else if (!wrongData || !recoverTail(run, entry, hdr, e, status == kStatusDamaged, why)) sayDamaged(entry, why);
    return e.cut && status > 0 ? kStatusShort : resumeAtSizes(run, dataStart + hdr.compSize);
  }
  uint32_t want = funcExpectedCrc(run, hdr, true);
  if (entry.crypt && entry.crypt->crcUnused()) want = tally.crc;  // AE-2 carries no CRC-32
  entry.tally(tally.crc, tally.size);
  if (tally.crc != want) {
    if (!recoverTail(run, entry, hdr, e, false, "CRC-32 differs")) sayDamaged(entry, "CRC-32 differs");
    funcSayPasswordMayBeWrong(entry);
  } else if (tally.bound != kNoBound && tally.size < tally.bound) sayDamaged(entry, "less data than declared");
  else if (entry.notWritten) sayNotWritten(run, entry, hdr);
  else entry.counted = Counted::kIntact;
  return resumeNearSizes(run, e.chunkLen, e.consumed == e.chunkLen);
}

// Damage in a streamed entry's data may be found only after the decoder has read on through
// the entries that follow it (damaged deflate data can decode as something for kilobytes), or
// not at all when it falls into step with a later entry's stream and takes that one's
// descriptor for its own. So the walk goes on at the first record inside the bytes the buffer
// still holds from the start of the entry's data (or of its last chunk), where there is one;
// true when the archive now stands on it.
bool resumeInsideData(Run& run) {
  int64_t after = 0;
  const int64_t held = run.fin.heldFrom(run.gcInFileData, &after);
  if (held <= 0) return false;
  const int64_t size = run.fin.sizeIfKnown();
  const uint64_t base = run.fin.offset() - static_cast<uint64_t>(held);  // where the buffer's first byte lies
  const unsigned char* buf = run.gcInFileData;
  const int64_t scanEnd = std::min(held + after, held + 3);  // a record starts before the current position
  for (int64_t p = 0; p + 2 <= scanEnd;) {
    const void* hit = memmem(buf + p, static_cast<size_t>(scanEnd - p), "PK", 2);
    if (!hit) break;
    p = static_cast<const unsigned char*>(hit) - buf;
    if (p >= held) break;
    uint32_t sig = p + 4 <= held + after ? getLe32(buf + p) : 0;
    bool record = sig == kSigLocalHdr || sig == kSigCentralHdr || sig == kSigEndOfCentralDir;
    int64_t remaining = size < 0 ? -1 : size - static_cast<int64_t>(base + static_cast<uint64_t>(p));
    if (record && funcPlausibleRecord(buf + p, held + after - p, false, remaining) == 1)
      return run.fin.unread(run.gcInFileData + p, held - p) == 0;
    p++;
  }
  return false;
}

int recoverStreamed(Run& run, Entry& entry, const LFileHdr& hdr) {
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, true, &mismatch);
  // Decoded data that ran on to the end of the archive past a record was damaged, not cut: the
  // walk goes on at that record (the central directory among them). Stored data is left as it
  // is: an archive stored inside it has records of its own.
  if (status == kStatusShort && hdr.method != kMethodStored && !entry.notWritten && !run.outputLimited &&
      resumeInsideData(run)) {
    sayDamaged(entry, "no end before the next record");
    return kStatusDamaged;
  }
  bool damaged = status == kStatusDamaged || (status == kStatusOk && mismatch);
  if (status == kStatusDamaged) sayDamaged(entry, hdr.method == kMethodDeflate ? "inflate error" : "decoding error");
  else if (entry.notWritten || run.outputLimited) sayNotWritten(run, entry, hdr);
  else if (status) sayDamaged(entry, "data cut short");
  else if (entry.authFailed) sayDamaged(entry, "authentication failed");
  else if (mismatch) sayDamaged(entry, "descriptor disagrees");
  else entry.counted = Counted::kIntact;
  if (damaged && !run.outputLimited && resumeInsideData(run)) return kStatusDamaged;
  return status;
}

// An encrypted entry in recovery: as any entry of its real method once the password fits.
int recoverEncrypted(Run& run, Entry& entry) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, entry, &plain, &c, &open);
  if (!open) return status;
  CryptScope scope(entry, c);
  return funcIsStreamed(plain) ? recoverStreamed(run, entry, plain) : recoverSized(run, entry, plain);
}

// One entry in recovery, told by its local header; its data is read past wherever it is
// not extracted.
int recoverEntry(Run& run, Entry& entry) {
  const LFileHdr& hdr = entry.hdr;
  char* nm = entry.nm();
  if (funcPassedOver(run, nm)) return readPastData(run, entry, hdr);
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:
      funcSayNotExtracted(entry, kind, hdr);
      sayDamaged(entry, "not extracted");
      return hdr.compSize == kZip64Marker ? kStatusDamaged : readPastData(run, entry, hdr);
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(entry, kind, hdr);
      sayDamaged(entry, "not extracted");
      return readPastData(run, entry, hdr);
    case EntryKind::kNoData:
      sayDamaged(entry, "no data");
      return kStatusOk;
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, entry)) {
    sayDamaged(entry, "not extracted");
    return readPastData(run, entry, hdr);
  }
  switch (kind) {
    case EntryKind::kEncrypted:
      return recoverEncrypted(run, entry);
    case EntryKind::kDirectory: {
      bool made = funcMakeDir(run, entry) == kStatusOk;
      int status = readPastData(run, entry, hdr);
      if (made) entry.counted = Counted::kIntact;
      else sayDamaged(entry, "not written");
      return status;
    }
    case EntryKind::kEmptyFile:
      if (funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0) != 0) sayDamaged(entry, "not written");
      else if (hdr.crc32 != 0) sayDamaged(entry, "CRC-32 differs");
      else entry.counted = Counted::kIntact;
      return kStatusOk;
    case EntryKind::kStreamed:
      return recoverStreamed(run, entry, hdr);
    default:
      return recoverSized(run, entry, hdr);
  }
}

}  // namespace

int funcRecoverEntryAt(Run& run, Entry& entry) { return recoverEntry(run, entry); }

int funcRecoverLocalFileData(Run& run, Entry& entry) {
  int status = recoverEntry(run, entry);
  funcEndEntry(run, entry);
  const bool intact = entry.counted == Counted::kIntact;
  run.witness.noteEntry(entry.headerAt, intact, entry.counted == Counted::kDamaged, entry.nm());
  if (intact) run.witness.noteIntactName(entry.nm());
  return status;
}
