// zuroz.cpp - the command line and the modes: the run's state built from them, the archive
// walk of extraction (which listing and printing share), recovery's walk (which testing
// shares) and check mode. What a record or an entry holds is read by records and extract.
#include "zuroz.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decrypt.h"
#include "extract.h"
#include "list.h"
#include "outtree.h"
#include "parallel.h"
#include "records.h"
#include "witness.h"

int funcReadLFileSig(Run& run, uint32_t* sig) {
  unsigned char b[4];
  int64_t got = run.fin.read(b, sizeof b);
  if (got < 0) {
    ZS_ERR("[%s:%d]read err\n");
    return static_cast<int>(got);
  }
  if (got < static_cast<int64_t>(sizeof b)) {
    // Quiet runs keep error lines only: the end of a whole archive is none.
    if (!(run.opt.quiet && got == 0 && run.endRecordLast)) ZS_ERR("[%s:%d]less data size[%d]\n", static_cast<int>(got));
    return kStatusFail;
  }
  *sig = getLe32(b);
  return kStatusOk;
}

namespace {

// A signature the walk does not know, in little-endian hex.
int sayUnknownRecord(uint32_t sig) {
  ZS_ERR("[%s,%d]Find error data!!![%.8x]\n", sig);
  return kStatusFail;
}

// The walk meets an entry: its local header is read once, and the mode's reader takes the
// entry (and ends it).
int readLocalEntry(Run& run) {
  Entry entry;
  int status = funcStartEntry(run, entry);
  if (status == kStatusOk) return run.mode.readEntry(run, entry);
  // Recovery: a header that cannot be read whole is the central directory's to tell (it is
  // met, not intact), once the entries ahead of it are settled: after one that failed, the
  // walk reads the archive again from that one's header.
  if (run.mode.recover && !funcSettleEntries(run)) return kStatusOk;
  if (entry.failed) run.failed++;
  if (!run.mode.recover) return status;
  run.witness.noteEntry(entry.headerAt, false, false, nullptr);
  return kStatusDamaged;
}

int dispatchRecord(Run& run, uint32_t sig) {
  switch (sig) {
    case kSigLocalHdr: return readLocalEntry(run);
    case kSigCentralHdr: return funcReadOtherFileData(run, kCentralDirHdr);
    case kSigDigitalSig: return funcReadOtherFileData(run, kDigitalSig);
    case kSigZip64End: return funcReadOtherFileData(run, kZip64EndRecord);
    case kSigZip64Locator: return funcReadOtherFileData(run, kZip64EndLocator);
    case kSigEndOfCentralDir: return funcReadOtherFileData(run, kEndOfCentralDir);
    case kSigDataDescriptor: return funcReadOtherFileData(run, kDataDescriptor);
    default:
      return sayUnknownRecord(sig);
  }
}

bool knownRecord(uint32_t sig) {
  switch (sig) {
    case kSigLocalHdr: case kSigCentralHdr: case kSigDigitalSig: case kSigZip64End:
    case kSigZip64Locator: case kSigEndOfCentralDir: case kSigDataDescriptor: return true;
    default: return false;
  }
}

// A central header's attributes go to the entry at the offset it gives, counted from where the
// archive began when a program stands in front of it and the offsets do not count it.
void applyCentralHeader(Run& run, const unsigned char* fixed, size_t len) {
  uint32_t offset = getLe32(fixed + 38);
  if (run.centralShift < 0 && run.prefixLen > 0 && offset + run.prefixLen <= UINT32_MAX) {
    if (run.meta.has(offset + run.prefixLen) && !run.meta.has(offset)) run.centralShift = 1;
    else if (run.meta.has(offset)) run.centralShift = 0;
  }
  if (run.centralShift != 1) return run.meta.apply(fixed, len, run.keepSpecialBits);
  std::vector<unsigned char> moved(fixed, fixed + len);
  uint32_t at = static_cast<uint32_t>(offset + run.prefixLen);
  for (int i = 0; i < 4; i++) moved[38 + i] = static_cast<unsigned char>(at >> (8 * i));
  run.meta.apply(moved.data(), len, run.keepSpecialBits);
}

// Hands a record to its reader, the signature read; in recovery, local headers go to the
// recovery driver.
int readRecord(Run& run, uint32_t sig) {
  // Entries ahead of the walk are settled before any other record: after one that failed,
  // the walk reads the archive again from its header.
  if (sig != kSigLocalHdr && !funcSettleEntries(run)) return kStatusOk;
  if (knownRecord(sig)) run.endRecordLast = false;
  run.recordAt = run.fin.offset() - 4;
  if ((sig == kSigLocalHdr || sig == kSigCentralHdr) && run.recordAt >= run.countedTo) {
    if (sig == kSigLocalHdr) zsProgressEntry();
    (sig == kSigLocalHdr ? run.localHeaders : run.centralHeaders)++;
    run.countedTo = run.recordAt + 1;
  }
  if (sig == kSigCentralHdr && run.mode.writes) {
    size_t avail = 0;
    const unsigned char* fixed = run.fin.peek(42, &avail);
    if (fixed && avail == 42 && TreeMetadata::offsetInExtra(fixed)) {
      size_t whole = 42 + getLe16(fixed + 24) + getLe16(fixed + 26);
      fixed = run.fin.peek(std::min(whole, ArchiveReader::kPeekMax), &avail);
    }
    if (fixed && avail >= 42) applyCentralHeader(run, fixed, avail);
  }
  if (sig == kSigCentralHdr && run.mode.recover && !run.fin.seekable()) {
    size_t avail = 0;
    const unsigned char* rec = run.fin.peek(42, &avail);
    if (rec && avail == 42) {
      size_t want = std::min<size_t>(42 + size_t{getLe16(rec + 24)} + getLe16(rec + 26), ArchiveReader::kPeekMax);
      rec = run.fin.peek(want, &avail);
      if (rec) funcWitnessName(run, rec, avail);
    }
  }
  int status = dispatchRecord(run, sig);
  if (sig == kSigEndOfCentralDir && status == kStatusOk) run.endRecordLast = true;
  if (sig == kSigCentralHdr && status == kStatusOk && run.mode.recover && run.fin.seekable())
    run.witness.noteCentral(run.recordAt, run.fin.offset());
  return status;
}

// An archive that ends, read whole, before its end record was cut short (or never had one).
void sayEndsEarly(Run& run) {
  if (run.endRecordLast) return;
  size_t avail = 0;
  if (!run.fin.peek(1, &avail) || avail != 0) return;
  ZS_ERR("[%s,%d]Archive ends before its end record, at offset %" PRIu64 "\n", run.fin.offset());
  // The central directory's permissions and links never came for what was extracted.
  if (run.meta.unmatched() > 0) ZS_ERR("[%s,%d]Permissions and links not applied: the central directory is missing\n");
}

// Where the walk begins. An archive behind a program (a launcher script in front of a jar, a
// self-extractor's stub) begins at its first local header: when the first bytes are no
// record, the walk moves to the first plausible one (as recovery judges a header) and says
// once how far. kNoHeader: there is none anywhere, the file has been read to its end.
// kAtOtherRecord: recovery, in a regular file, found no local header anywhere but another
// record (the central directory, after damage that took every entry): the bytes before it
// are damage, not a program, and the walk reads on from that record.
enum class Start { kAtRecord, kPastPrefix, kAtOtherRecord, kNoHeader, kReadFailed };

// Recovery through a pipe, standing on a record that is not a local header: whether a local
// header may follow. The rest of the archive is read into the input buffer and handed back;
// true where it is longer than the buffer (or a read fails), which cannot tell.
bool pipeHoldsLocalHeader(Run& run) {
  int64_t filled = 0;
  bool ended = false;
  while (!ended && filled < kBufSize) {
    const int64_t got = run.fin.read(run.gcInFileData + filled, kBufSize - filled);
    if (got <= 0) ended = got == 0;
    if (got <= 0) break;
    filled += got;
  }
  bool found = !ended;
  for (int64_t p = 1; !found && p + 4 <= filled; p++) {
    const unsigned char* hit = static_cast<const unsigned char*>(memmem(run.gcInFileData + p, filled - p, "PK\x03\x04", 4));
    if (!hit) break;
    p = hit - run.gcInFileData;
    found = funcPlausibleRecord(hit, filled - p, true, filled - p) != 0;
  }
  if (filled > 0 && run.fin.unread(run.gcInFileData, filled) != 0) return true;
  return found;
}

Start findStart(Run& run, uint32_t* firstBytes) {
  size_t avail = 0;
  const unsigned char* p = run.fin.peek(4, &avail);
  if (!p || avail < 4 || knownRecord(getLe32(p))) return Start::kAtRecord;  // the walk says what it finds
  *firstBytes = getLe32(p);
  uint64_t start = run.fin.offset();
  int64_t firstOther = -1;
  for (;;) {
    if (funcScanForward(run, nullptr, nullptr) < 0) return Start::kReadFailed;
    const unsigned char* q = run.fin.peek(4, &avail);
    if (!q) return Start::kReadFailed;
    if (avail < 4) {
      bool back = run.mode.recover && firstOther >= 0 && run.fin.rewindTo(static_cast<uint64_t>(firstOther)) == 0;
      return back ? Start::kAtOtherRecord : Start::kNoHeader;
    }
    if (getLe32(q) == kSigLocalHdr) break;
    if (firstOther < 0) {
      // Through a pipe the walk cannot come back to this record; if the rest of the archive
      // fits in the input buffer and holds no local header, it begins here instead.
      if (!run.fin.seekable() && run.mode.recover && !pipeHoldsLocalHeader(run)) return Start::kAtOtherRecord;
      firstOther = static_cast<int64_t>(run.fin.offset());
    }
    unsigned char skip;
    run.fin.read(&skip, 1);  // the central directory of another archive is no place to begin
  }
  run.prefixLen = run.fin.offset() - start;
  ZS_ERR("[%s,%d]Skipped %" PRIu64 " bytes before the first local header\n", run.prefixLen);
  return Start::kPastPrefix;
}

// Recovery reports each span it passes over once, and counts it.
void saySkipped(Run& run, uint64_t span, uint64_t at) {
  ZS_ERR("[%s,%d]Skipped %" PRIu64 " bytes at offset %" PRIu64 "\n", span, at);
  run.skipped += span;
}

void sayNotAZip() { ZS_ERR("[%s,%d]No local header anywhere in the file: it is not a ZIP archive\n"); }

// The bytes skipped in front were a program only if the central directory names no more
// entries than the walk met; otherwise they held entries (the archive's start is damaged).
bool prefixHeldEntries(Run& run) {
  if (run.prefixLen == 0 || run.centralHeaders <= run.localHeaders) return false;
  ZS_ERR("[%s,%d]The central directory names %" PRIu64 " entries, the walk met %" PRIu64
         ": the bytes skipped before the first local header held entries\n",
         run.centralHeaders, run.localHeaders);
  return true;
}

// Extraction ends at damage it cannot read past; recovery reads on from there.
void sayRecoveryReadsOn(Run& run) {
  if (run.mode.flag != 'd' || run.opt.quiet || run.endRecordLast || run.outputLimited || run.writeFailed) return;
  size_t avail = 0;
  if (!run.fin.peek(1, &avail) || avail == 0) return;  // cut here: nothing follows
  ZS_ERR("[%s,%d]The walk ends here; 'zipsieve r' recovers the entries after the damage\n");
}

}  // namespace

// The walk trusts only that each record is followed directly by the next: it never seeks to
// the central directory, so an archive cut short or arriving on a pipe gives what it holds.
bool funcDecompress(Run& run) {
  run.endRecordLast = false;
  uint32_t firstBytes = 0;
  Start start = findStart(run, &firstBytes);
  if (start == Start::kReadFailed) {
    ZS_ERR("[%s:%d]read err\n");
    return false;
  }
  if (start == Start::kNoHeader) {
    sayUnknownRecord(firstBytes);
    sayNotAZip();
    return false;
  }
  int status;
  do {
    uint32_t sig = 0;
    status = funcReadLFileSig(run, &sig);
    if (status == kStatusOk) status = readRecord(run, sig);
    // The walk ends only once the entries ahead of it are settled; one that failed puts it
    // back at its header.
    if (status != kStatusOk && !funcSettleEntries(run)) status = kStatusOk;
  } while (status == kStatusOk);
  sayEndsEarly(run);
  sayRecoveryReadsOn(run);
  if (prefixHeldEntries(run)) run.failed++;
  return run.endRecordLast && !run.fin.failed() && run.failed == 0;
}

// Recovery never stops before the end of the archive: where a record cannot be trusted or an
// entry's damage leaves the archive between records, the scan moves forward to the next
// plausible record, and each span it passes over is reported.
bool funcRecover(Run& run) {
  run.endRecordLast = false;
  run.intact = run.damaged = run.skipped = 0;
  uint32_t firstBytes = 0;
  Start start = findStart(run, &firstBytes);
  bool readFailed = start == Start::kReadFailed;
  if (readFailed) ZS_ERR("[%s:%d]read err\n");
  if (start == Start::kNoHeader) {  // all of it passed over, as the scan would have
    saySkipped(run, run.fin.offset(), 0);
    sayNotAZip();
  }
  if (start == Start::kAtOtherRecord) saySkipped(run, run.fin.offset(), 0);
  // The walk ends only once the entries ahead of it are settled; one that failed puts it back
  // at its header, and it reads on from there.
  auto ends = [&run, &readFailed] {
    if (funcSettleEntries(run)) return true;
    readFailed = false;
    return false;
  };
  while (!run.outputLimited && !readFailed) {
    size_t avail = 0;
    if (!run.fin.peek(1, &avail)) {
      ZS_ERR("[%s:%d]read err\n");
      readFailed = true;
      if (!ends()) continue;
      break;
    }
    if (avail == 0 && !ends()) continue;
    if (avail == 0) break;
    uint64_t at = run.fin.offset();
    if (funcPlausibleHere(run, false) == 1 || funcDescriptorHere(run)) {
      uint32_t sig = 0;
      funcReadLFileSig(run, &sig);
      int status = readRecord(run, sig);
      if (status == kStatusOk) continue;
      if (sig == kSigLocalHdr) at = run.fin.offset();  // an entry's own bytes are not skipped
    } else if (run.endRecordLast) {
      if (!ends()) continue;
      break;  // what follows the end record is not the archive's, as in extraction
    }
    if (funcScanForward(run, nullptr, nullptr) < 0) {
      readFailed = true;
      if (!ends()) continue;
      break;
    }
    if (run.fin.offset() > at) saySkipped(run, run.fin.offset() - at, at);
  }
  if (!readFailed) sayEndsEarly(run);
  if (prefixHeldEntries(run)) run.skipped += run.prefixLen;
  if (!readFailed) funcWitnessPass(run);
  return run.endRecordLast && !readFailed && !run.outputLimited && run.damaged == 0 && run.skipped == 0 &&
         run.encryptedUnread == 0 && run.throughCentral == 0;
}

int funcReadDataDescripter(Run& run, unsigned char* buf) {
  int64_t got = run.fin.read(buf, 12);
  if (got < 0) {
    ZS_ERR("read err[%s:%d]\n");
    return static_cast<int>(got);
  }
  if (got < 12) {
    ZS_ERR("[%s:%d]less data size[%d] \n", static_cast<int>(got));
    return kStatusFail;
  }
  return kStatusOk;
}

namespace {

// Check mode's entry: its first chunk only, through extraction's own writers. When the whole
// entry fits in it, its output is held against its CRC-32 and size too.
int checkFirstChunk(Run& run, Entry& entry, const LFileHdr& hdr) {
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  int status = funcDecodeSized(run, entry, hdr, tally, true, &e);
  if (status) return status;
  bool whole = e.consumed >= static_cast<int64_t>(hdr.compSize) + 2;
  if (whole && !funcCheckEntry(run, entry, hdr, tally, false)) return kStatusFail;
  return kStatusOk;
}

int checkEntry(Run& run, Entry& entry, const LFileHdr& hdr);

// An encrypted first entry is checked as one of its real method, once its password fits.
int checkEncrypted(Run& run, Entry& entry) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, entry, &plain, &c, &open);
  if (!open) return status ? status : kStatusFail;
  CryptScope scope(entry, c);
  return checkEntry(run, entry, plain);
}

// The first entry, told by its kind (hdr: its header, or the header of the data under its
// encryption); a pass leaves the archive after its first chunk.
int checkEntry(Run& run, Entry& entry, const LFileHdr& hdr) {
  char* nm = entry.nm();
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kEncrypted:
      return checkEncrypted(run, entry);
    case EntryKind::kZip64:
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(entry, kind, hdr);
      return kStatusFail;
    case EntryKind::kDirectory:
    case EntryKind::kNoData:
      if (funcRefuseLinkedPath(run, entry)) return kStatusFail;
      return funcMakeDirFromFileName(run, entry);
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, entry)) return kStatusFail;
  if (kind == EntryKind::kEmptyFile) {
    int status = funcMakeDirFromFileName(run, entry);
    if (status == kStatusOk) status = funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0);
    return status == kStatusOk && !funcCheckEntry(run, entry, hdr, Tally{}, false) ? kStatusFail : status;
  }
  if (kind == EntryKind::kStreamed) {  // to the end of its data, and its descriptor checked
    bool mismatch = false;
    int status = funcExtractStreamed(run, entry, hdr, true, &mismatch);
    return status ? status : mismatch ? kStatusFail : kStatusOk;
  }
  int status = checkFirstChunk(run, entry, hdr);
  if (status) return status;
  unsigned char descriptor[12];
  return funcReadDataDescripter(run, descriptor);
}

}  // namespace

// A pass means the first entry's header and first chunk are sound (and, for an entry that
// fits in one chunk, its CRC-32); the entry's file is written as a side effect. The 12
// descriptor bytes after the first chunk are read, not compared with anything.
int funcCheck(Run& run) {
  uint32_t sig = 0;
  Start start = findStart(run, &sig);
  if (start == Start::kReadFailed) return kStatusFail;
  if (start == Start::kNoHeader) {
    fputs("Find NON local data signature\n", stdout);
    sayNotAZip();
    return kStatusFail;
  }
  int status = funcReadLFileSig(run, &sig);
  if (status) return status;
  if (sig != kSigLocalHdr) {
    fputs("Find NON local data signature\n", stdout);
    return kStatusFail;
  }
  Entry entry;
  status = funcStartEntry(run, entry);
  if (status) {
    if (entry.failed) run.failed++;
    return status;
  }
  status = checkEntry(run, entry, entry.hdr);
  int named = funcEndEntry(run, entry);
  return status ? status : named;
}

namespace {

#ifndef ZIPSIEVE_VERSION
#define ZIPSIEVE_VERSION "unknown"
#endif

// The first two lines are the tool's usage line as it has always been; the rest says what
// has come since. A wrong command line prints the first two only (kUsageHead).
constexpr const char* kUsageHead =
    "Usage: zipsieve flag infile outfile\n"
    "  flag: d=decompress h=check\n";
constexpr const char* kUsageMore =
    "        h checks the first entry only (its header and first chunk): a quick look\n"
    "          at whether a file begins as a ZIP archive; to test a whole one, use t\n"
    "        r=recover: extract all the archive still holds, name what is damaged\n"
    "        t=test: decode every entry and check its CRC-32, write nothing; says whether\n"
    "          a whole download came through (curl -s URL | zipsieve t -)\n"
    "        l=list: a line per entry (sizes, method, time, name) and a total\n"
    "        p=print: the entries' contents to standard output\n"
    "  infile: the archive; - for standard input (a pipe works: nothing seeks)\n"
    "  outfile: for d, h and r the directory to extract into (made if missing; the current\n"
    "    one if left out); for l, t and p the names to take (patterns, as --include)\n"
    "  options, before or after the flag and the infile (-- ends them):\n"
    "    --max-output=SIZE  stop once the run has written SIZE bytes in all (suffix K, M, G, T)\n"
    "    --keep-setuid      keep set-user-ID, set-group-ID and sticky bits from the archive\n"
    "    -q, --quiet        error lines only: no progress lines, no progress line on a\n"
    "                       terminal, no hints\n"
    "    -n, --no-overwrite leave alone every entry whose name exists already\n"
    "    --include=PATTERN  only the entries whose names match (fnmatch; may be repeated)\n"
    "    --exclude=PATTERN  none of the entries whose names match (may be repeated)\n"
    "    --password-file=FILE  the password of encrypted entries: the file's first line\n"
    "                       (or $ZIPSIEVE_PASSWORD; else it is asked on the terminal)\n"
    "    --report=FILE      an account of every entry as JSON Lines (\"-\": standard output)\n"
    "    --zlib-only        decode deflate with zlib alone, not first with ISA-L (same results)\n"
    "    --threads=N        threads that decode and write (default: the cores, at most 8;\n"
    "                       1: the walk alone, every entry and block in turn; same results)\n"
    "    --help             print this text\n"
    "    --version          print the version\n"
    "  an archive behind a launcher or a self-extractor's program is read from its first\n"
    "  local header; a name or pattern that matches no entry is named and fails the run\n"
    "  exit status: 0 everything came out and the archive was whole; 1 something was lost,\n"
    "  damaged, skipped, refused or not written, a name matched nothing, or the archive ended\n"
    "  early; 255 a wrong command line, no memory, or an archive that cannot be opened\n";

// The default number of threads: the cores the run may use, at most 8.
unsigned coresToUse() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(n, 1, 8));
}

// A byte count with an optional binary suffix; false when it is not one.
bool parseSize(const char* text, uint64_t* size) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *text == '-') return false;
  int shift = 0;
  switch (*end) {
    case 'K': case 'k': shift = 10; end++; break;
    case 'M': case 'm': shift = 20; end++; break;
    case 'G': case 'g': shift = 30; end++; break;
    case 'T': case 't': shift = 40; end++; break;
    default: break;
  }
  if (*end != '\0' || (shift && v > (UINT64_MAX >> shift))) return false;
  *size = static_cast<uint64_t>(v) << shift;
  return true;
}

bool parseThreads(const char* v, unsigned* threads) {
  char* end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  if (*v < '1' || *v > '9' || *end || n > 64) return false;
  *threads = static_cast<unsigned>(n);
  return true;
}

// What the command line asks: the options, and the words that are not options, in order
// (the mode, the archive, then a directory or the names to take).
struct CommandLine {
  Options opt;
  std::vector<const char*> words;
  bool help = false;
  bool version = false;
};

// One option: its short and long spelling, whether it takes a value ("--name=VALUE",
// "--name VALUE"), what that value must be (for the line that refuses another), and what it
// does to the command line; false when the value is not one it takes.
struct OptionDef {
  const char* shortName;  // nullptr: none
  const char* longName;
  const char* value;      // nullptr: the option takes none
  bool (*take)(CommandLine* c, const char* value);
};

constexpr OptionDef kOptions[] = {
    {nullptr, "--help", nullptr, [](CommandLine* c, const char*) { return c->help = true; }},
    {nullptr, "--version", nullptr, [](CommandLine* c, const char*) { return c->version = true; }},
    {"-q", "--quiet", nullptr, [](CommandLine* c, const char*) { return c->opt.quiet = true; }},
    {"-n", "--no-overwrite", nullptr, [](CommandLine* c, const char*) { return c->opt.noOverwrite = true; }},
    {nullptr, "--keep-setuid", nullptr, [](CommandLine* c, const char*) { return c->opt.keepSpecialBits = true; }},
    {nullptr, "--zlib-only", nullptr, [](CommandLine* c, const char*) { return !(c->opt.fastInflate = false); }},
    {nullptr, "--threads", "a number from 1 to 64",
     [](CommandLine* c, const char* v) { return parseThreads(v, &c->opt.threads); }},
    {nullptr, "--max-output", "a byte count, with an optional suffix K, M, G or T",
     [](CommandLine* c, const char* v) { return parseSize(v, &c->opt.outputLimit); }},
    {nullptr, "--include", "a pattern",
     [](CommandLine* c, const char* v) { return c->opt.include.emplace_back(v), true; }},
    {nullptr, "--exclude", "a pattern",
     [](CommandLine* c, const char* v) { return c->opt.exclude.emplace_back(v), true; }},
    {nullptr, "--password-file", "a file name", [](CommandLine* c, const char* v) { return (c->opt.passwordFile = v), true; }},
    {nullptr, "--report", "a file name, or - for standard output",
     [](CommandLine* c, const char* v) { return (c->opt.reportPath = v), true; }},
};

// A wrong command line is named in one line, then the usage's first two lines and where
// the rest is; false, for the caller to return.
bool wrongLine(const char* what, const char* word = nullptr) {
  if (word) fprintf(stderr, "zipsieve: %s '%s'\n", what, ZS_NAME(word));
  else fprintf(stderr, "zipsieve: %s\n", what);
  fputs(kUsageHead, stderr);
  fputs("Try 'zipsieve --help' for more information.\n", stderr);
  return false;
}

const OptionDef* findOption(const char* arg, size_t len) {
  for (const OptionDef& d : kOptions) {
    if (strlen(d.longName) == len && strncmp(arg, d.longName, len) == 0) return &d;
    if (d.shortName && strlen(d.shortName) == len && strncmp(arg, d.shortName, len) == 0) return &d;
  }
  return nullptr;
}

// Options may stand anywhere among the words, and "--" ends them; "-" alone is a word (the
// archive on standard input). False, said, for a wrong command line.
bool parseArgs(int argc, char** argv, CommandLine* c) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!optionsEnded && strcmp(a, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || a[0] != '-' || a[1] == '\0') {
      c->words.push_back(a);
      continue;
    }
    const char* eq = a[1] == '-' ? strchr(a, '=') : nullptr;
    std::string spelled(a, eq ? static_cast<size_t>(eq - a) : strlen(a));
    const OptionDef* d = findOption(a, spelled.size());
    if (!d) return wrongLine("unknown option", spelled.c_str());
    const char* value = eq ? eq + 1 : nullptr;
    if (!d->value && value) return wrongLine("this option takes no value:", a);
    if (d->value && !value) {
      if (i + 1 >= argc) return wrongLine("this option needs a value:", spelled.c_str());
      value = argv[++i];
    }
    if (!d->take(c, value)) {
      std::string why = spelled + " takes " + d->value + ", not";
      return wrongLine(why.c_str(), value);
    }
    if (c->help || c->version) return true;
  }
  return true;
}

// A password given for the run comes from the file named on the command line, or from the
// environment (never from the command line itself, where every user of the machine can read
// it); without either, the first encrypted entry asks for one on the terminal.
bool takePassword(Run& run) {
  if (run.opt.passwordFile) {
    int e = 0;
    if (!funcReadPasswordFile(run.opt.passwordFile, &run.password, &e)) {
      if (e == 0) {
        ZS_ERR("[%s,%d]Cannot read the password file: its first line is longer than %zu bytes[%s]\n", kPasswordLineMax,
               ZS_NAME(run.opt.passwordFile));
      } else {
        ZS_ERR("[%s,%d]Cannot read the password file: %s[%s]\n", strerror(e), ZS_NAME(run.opt.passwordFile));
      }
      return false;
    }
    run.hasPassword = run.passwordAsked = true;
    return true;
  }
  const char* env = getenv("ZIPSIEVE_PASSWORD");
  if (env && *env) {
    run.password = env;
    run.hasPassword = run.passwordAsked = true;
  }
  return true;
}

}  // namespace

// Said once links and names that matched nothing have been said. Entries that stayed
// encrypted are neither intact nor damaged: counted apart, when there are any.
void funcSayRecovered(const Run& run) {
  char encrypted[48] = "";
  if (run.encryptedUnread > 0) snprintf(encrypted, sizeof encrypted, " %" PRIu64 " encrypted and not read,", run.encryptedUnread);
  ZS_ERR("[%s,%d]%s: %" PRIu64 " entries intact, %" PRIu64 " damaged,%s %" PRIu64 " bytes skipped\n",
         run.mode.writes ? "Recovered" : "Tested", run.intact, run.damaged, encrypted, run.skipped);
}

namespace {

// The summary's word on the status: the first thing that kept the run from being whole.
const char* whyNotWhole(const Run& run, bool whole) {
  if (whole) return run.mode.flag == 'h' ? "the first entry passed its check" : "everything came out and the archive was whole";
  if (run.outputLimited) return "the output limit was reached";
  if (run.fin.failed()) return "a read of the archive failed";
  if (run.failed > 0 || run.damaged > 0) return "entries were damaged, refused or not written";
  if (run.skipped > 0) return "bytes were skipped";
  if (run.encryptedUnread > 0) return "encrypted entries were not read";
  if (run.throughCentral > 0) return "entries came out only through the central directory";
  if (!run.endRecordLast) return "the archive ends before its end record";
  return "the check failed";
}

bool checkWhole(Run& run) { return funcCheck(run) == kStatusOk && run.failed == 0; }

// The listing is the walk of extraction with every entry listed instead of extracted.
bool listWhole(Run& run) {
  funcListHeading();
  bool whole = funcDecompress(run);
  funcListTotal(run);
  return whole;
}

constexpr Mode kModes[] = {
    {'d', false, true, false, funcReadEntryAhead, funcDecompress},
    {'h', false, true, false, funcExtractLocalFile, checkWhole},
    {'r', true, true, false, funcRecoverEntryAhead, funcRecover},
    {'t', true, false, false, funcRecoverEntryAhead, funcRecover},  // recovery's checks, nothing written
    {'l', false, false, false, funcListLocalFileData, listWhole},
    {'p', false, false, true, funcExtractLocalFile, funcDecompress},  // contents to standard output
};

// The modes that write no files take names after the archive (patterns, as --include);
// the others a directory to extract into.
bool takesNames(const Mode& m) { return m.toStdout || !m.writes; }

// The mode, the archive and what follows it, from the words of the command line.
bool takeWords(CommandLine* c, const Mode** mode, const char** path, const char** dir) {
  const std::vector<const char*>& w = c->words;
  if (w.empty()) return wrongLine("missing mode");
  for (const Mode& m : kModes)
    if (w[0][0] == m.flag) *mode = &m;
  if (!*mode) return wrongLine("unknown mode", w[0]);
  if (w.size() < 2) return wrongLine("missing archive");
  *path = w[1];
  if (takesNames(**mode)) {
    c->opt.include.insert(c->opt.include.end(), w.begin() + 2, w.end());
    return true;
  }
  if (w.size() > 3) return wrongLine("unexpected argument", w[3]);
  if (w.size() == 3) *dir = w[2];
  return true;
}

// Each name or include pattern that no entry matched is named, and the run is not whole:
// what was asked for is not there. Check mode looks at one entry and says nothing of them.
bool sayUnmatched(const Run& run) {
  if (run.mode.flag == 'h') return true;
  bool all = true;
  for (size_t i = 0; i < run.opt.include.size(); i++) {
    if (run.includeMatched[i]) continue;
    ZS_ERR("[%s,%d]No entry matches %s\n", ZS_NAME(run.opt.include[i].c_str()));
    all = false;
  }
  return all;
}

// The mode's walk, with what comes around it: the progress line, the directories' times, and
// the names that matched nothing. True when the run was whole.
bool walkWhole(Run& run) {
  run.includeMatched.assign(run.opt.include.size(), false);
  // The progress line is for a person watching a long run: on a terminal only, and not in the
  // modes whose output goes to standard output.
  const char f = run.mode.flag;
  if (!run.opt.quiet && (f == 'd' || f == 'r' || f == 't') && isatty(STDERR_FILENO))
    zsProgressBegin(run.fin.sizeIfKnown());
  bool whole = run.mode.walk(run);
  zsProgressEnd();
  // Permissions, links and directory times, once every file is written; a link that cannot
  // be made fails the run.
  const bool linksMade = run.meta.finish(run.dirs) == 0;
  const bool matched = sayUnmatched(run);
  if (run.mode.recover) funcSayRecovered(run);
  const char* why = !linksMade ? "links could not be made" : !matched ? "a name matched no entry" : whyNotWhole(run, whole);
  whole = whole && linksMade && matched;
  if (run.report) run.report->summary(run, whole ? 0 : 1, why);
  return whole;
}

}  // namespace

// The status tells the truth: 0 only when everything came out and the archive was whole (in
// check mode: the first entry passed), 1 when anything was lost, damaged, skipped, refused or
// not written, or the archive ended early; 255 for a wrong command line, a failed allocation
// and an archive that cannot be opened.
int zipsieveMain(int argc, char** argv) {
  // Entry times are local times. Without TZ the C library looks at /etc/localtime again at
  // every conversion; named once, the zone file is read once.
  setenv("TZ", ":/etc/localtime", 0);
  CommandLine line;
  if (!parseArgs(argc, argv, &line)) return -1;
  if (line.help) {
    fputs(kUsageHead, stdout);
    fputs(kUsageMore, stdout);
    return 0;
  }
  if (line.version) {
    printf("zipsieve %s\n", ZIPSIEVE_VERSION);
    return 0;
  }
  const Mode* mode = nullptr;
  const char* path = nullptr;
  const char* dir = nullptr;
  if (!takeWords(&line, &mode, &path, &dir)) return -1;
  Options& opt = line.opt;
  if (opt.threads == 0) opt.threads = coresToUse();
  Buffer in(kBufSize);
  if (!in.data()) {
    ZS_ERR("alloc error [%s:%d]\n");
    return -1;
  }
  Buffer out(kBufSize);
  if (!out.data()) {
    ZS_ERR("alloc error [%s:%d]\n");
    return -1;
  }
  Run run(*mode, opt);
  // "-" is standard input, as for every tool that reads a file.
  if (!run.fin.open(strcmp(path, "-") == 0 ? "/dev/stdin" : path)) {
    int e = errno;
    fprintf(stderr, "Zip File Can't open [%s]\n", path);
    ZS_ERR("[%s,%d]Cannot open the archive: %s[%s]\n", strerror(e), ZS_NAME(path));
    return -1;
  }
  if (!takePassword(run)) return -1;
  if (opt.reportPath) {
    run.report = std::make_unique<Report>();
    if (!run.report->create(opt.reportPath)) {
      ZS_ERR("[%s,%d]Cannot make the report: %s[%s]\n", strerror(errno), ZS_NAME(opt.reportPath));
      return -1;
    }
  }
  outCatchSignals();
  run.gcInFileData = in.data();
  run.gcOutFileData = out.data();
  funcOfferPool(run);
  if (dir) {
    if (int e = run.dirs.setRoot(dir)) {
      ZS_ERR("[%s,%d]Cannot make the output directory: %s[%s]\n", strerror(e), ZS_NAME(dir));
      return -1;
    }
  }
  return walkWhole(run) ? 0 : 1;
}
