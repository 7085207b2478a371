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

#include "decrypt.h"
#include "extract.h"
#include "list.h"
#include "outtree.h"
#include "parallel.h"
#include "records.h"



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

// Whether the last record read whole was the end of central directory record: the archive
// ended where it should, and bytes after it are not the archive's.

int dispatchRecord(Run& run, uint32_t sig) {
  switch (sig) {
    case kSigLocalHdr: return run.mode.readEntry(run);
    case kSigCentralHdr: return funcReadOtherFileData(run, kCentralDirHdr);
    case kSigDigitalSig: return funcReadOtherFileData(run, kDigitalSig);
    case kSigZip64End: return funcReadOtherFileData(run, kZip64EndRecord);
    case kSigZip64Locator: return funcReadOtherFileData(run, kZip64EndLocator);
    case kSigEndOfCentralDir: return funcReadOtherFileData(run, kEndOfCentralDir);
    case kSigDataDescriptor: return funcReadOtherFileData(run, kDataDescriptor);
    default:
      ZS_ERR("[%s,%d]Find error data!!![%.8x]\n", sig);
      return kStatusFail;
  }
}

bool knownRecord(uint32_t sig) {
  switch (sig) {
    case kSigLocalHdr: case kSigCentralHdr: case kSigDigitalSig: case kSigZip64End:
    case kSigZip64Locator: case kSigEndOfCentralDir: case kSigDataDescriptor: return true;
    default: return false;
  }
}

// Hands a record to its reader, the signature read; in recovery, local headers go to the
// recovery driver.
int readRecord(Run& run, uint32_t sig) {
  // Entries ahead of the walk are settled before any other record: after one that failed,
  // the walk reads the archive again from its header.
  if (sig != kSigLocalHdr && !funcSettleEntries(run)) return kStatusOk;
  if (knownRecord(sig)) run.endRecordLast = false;
  run.recordAt = run.fin.offset() - 4;
  if (sig == kSigCentralHdr && run.mode.writes) {
    size_t avail = 0;
    const unsigned char* fixed = run.fin.peek(42, &avail);
    if (fixed && avail == 42 && TreeMetadata::offsetInExtra(fixed)) {
      size_t whole = 42 + getLe16(fixed + 24) + getLe16(fixed + 26);
      fixed = run.fin.peek(std::min(whole, ArchiveReader::kPeekMax), &avail);
    }
    if (fixed && avail >= 42) run.meta.apply(fixed, avail, run.keepSpecialBits);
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

}  // namespace

// The walk trusts only that each record is followed directly by the next: it never seeks to
// the central directory, so an archive cut short or arriving on a pipe gives what it holds.
bool funcDecompress(Run& run) {
  run.endRecordLast = false;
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
  return run.endRecordLast && !run.fin.failed() && run.failed == 0;
}

// Recovery never stops before the end of the archive: where a record cannot be trusted or an
// entry's damage leaves the archive between records, the scan moves forward to the next
// plausible record, and each span it passes over is reported.
bool funcRecover(Run& run) {
  run.endRecordLast = false;
  run.intact = run.damaged = run.skipped = 0;
  bool readFailed = false;
  while (!run.outputLimited) {
    size_t avail = 0;
    if (!run.fin.peek(1, &avail)) {
      ZS_ERR("[%s:%d]read err\n");
      readFailed = true;
      break;
    }
    if (avail == 0) break;
    uint64_t at = run.fin.offset();
    if (funcPlausibleHere(run, false) == 1 || funcDescriptorHere(run)) {
      uint32_t sig = 0;
      funcReadLFileSig(run, &sig);
      int status = readRecord(run, sig);
      if (status == kStatusOk) continue;
      if (sig == kSigLocalHdr) at = run.fin.offset();  // an entry's own bytes are not skipped
    } else if (run.endRecordLast) {
      break;  // what follows the end record is not the archive's, as in extraction
    }
    if (funcScanForward(run, nullptr, nullptr) < 0) {
      readFailed = true;
      break;
    }
    uint64_t span = run.fin.offset() - at;
    if (span > 0) {
      ZS_ERR("[%s,%d]Skipped %" PRIu64 " bytes at offset %" PRIu64 "\n", span, at);
      run.skipped += span;
    }
  }
  if (!readFailed) sayEndsEarly(run);
  if (!readFailed) funcWitnessPass(run);
  if (run.mode.writes)
    ZS_ERR("[%s,%d]Recovered: %" PRIu64 " entries intact, %" PRIu64 " damaged, %" PRIu64 " bytes skipped\n", run.intact,
           run.damaged, run.skipped);
  else
    ZS_ERR("[%s,%d]Tested: %" PRIu64 " entries intact, %" PRIu64 " damaged, %" PRIu64 " bytes skipped\n", run.intact,
           run.damaged, run.skipped);
  return run.endRecordLast && !readFailed && !run.outputLimited && run.damaged == 0 && run.skipped == 0 &&
         run.throughCentral == 0;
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
int checkFirstChunk(Run& run, const LFileHdr& hdr, char* name) {
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  int status = funcDecodeSized(run, hdr, name, tally, true, &e);
  if (status) return status;
  bool whole = e.consumed >= static_cast<int64_t>(hdr.compSize) + 2;
  if (whole && !funcCheckEntry(run, hdr, name, tally, false)) return kStatusFail;
  return kStatusOk;
}

int checkEntry(Run& run, const LFileHdr& hdr, char* nm, const Block& extra);

// An encrypted first entry is checked as one of its real method, once its password fits.
int checkEncrypted(Run& run, const LFileHdr& hdr, char* nm, const Block& extra) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, hdr, nm, extra, &plain, &c, &open);
  if (!open) return status ? status : kStatusFail;
  CryptScope scope(run, c);
  return checkEntry(run, plain, nm, extra);
}

// The first entry, told by its kind; a pass leaves the archive after its first chunk.
int checkEntry(Run& run, const LFileHdr& hdr, char* nm, const Block& extra) {
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kEncrypted:
      return checkEncrypted(run, hdr, nm, extra);
    case EntryKind::kZip64:
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(run, kind, hdr, nm);
      return kStatusFail;
    case EntryKind::kDirectory:
    case EntryKind::kNoData:
      if (funcRefuseLinkedPath(run, nm)) return kStatusFail;
      return funcMakeDirFromFileName(run, hdr.nameLen, nm);
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, nm)) return kStatusFail;
  if (kind == EntryKind::kEmptyFile) {
    int status = funcMakeDirFromFileName(run, hdr.nameLen, nm);
    if (status == kStatusOk) status = funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0);
    return status == kStatusOk && !funcCheckEntry(run, hdr, nm, Tally{}, false) ? kStatusFail : status;
  }
  if (kind == EntryKind::kStreamed) {  // to the end of its data, and its descriptor checked
    bool mismatch = false;
    int status = funcExtractStreamed(run, hdr, nm, true, &mismatch);
    return status ? status : mismatch ? kStatusFail : kStatusOk;
  }
  int status = checkFirstChunk(run, hdr, nm);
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
  int status = funcReadLFileSig(run, &sig);
  if (status) return status;
  if (sig != kSigLocalHdr) {
    fputs("Find NON local data signature\n", stdout);
    return kStatusFail;
  }
  LFileHdr hdr;
  Block name;
  Block extra;
  status = funcReadLFileHdr(run, hdr, name, extra);
  if (status) return status;
  status = checkEntry(run, hdr, name.get(), extra);
  bool wrote = false;
  int named = funcEndEntry(run, hdr, name.get(), extra, &wrote);
  funcReportEnd(run, hdr, wrote ? name.get() : nullptr);
  return status ? status : named;
}

namespace {

#ifndef ZIPSIEVE_VERSION
#define ZIPSIEVE_VERSION "unknown"
#endif

// The first two lines are the tool's usage line as it has always been; the rest says what
// has come since.
constexpr const char* kUsage =
    "Usage: zipsieve flag infile outfile\n"
    "  flag: d=decompress h=check\n"
    "        r=recover: extract all the archive still holds, name what is damaged\n"
    "        t=test: decode every entry and check its CRC-32, write nothing\n"
    "        l=list: a line per entry (sizes, method, time, name) and a total\n"
    "        p=print: the entries' contents to standard output (outfile...: the names to print)\n"
    "  outfile: the directory to extract into (made if missing); the current one if left out\n"
    "  options, before the flag:\n"
    "    --max-output=SIZE  stop once the run has written SIZE bytes in all (suffix K, M, G, T)\n"
    "    --keep-setuid      keep set-user-ID, set-group-ID and sticky bits from the archive\n"
    "    -q, --quiet        error lines only: no progress lines\n"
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
    "  exit status: 0 everything came out and the archive was whole; 1 something was lost,\n"
    "  damaged, skipped, refused or not written, or the archive ended early; 255 a wrong\n"
    "  command line, no memory, or an archive that cannot be opened\n";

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

// The value of an option given as "--name=VALUE" or "--name VALUE"; nullptr when `arg` is
// not that option.
const char* optionValue(const char* name, int argc, char** argv, int* i) {
  size_t len = strlen(name);
  const char* a = argv[*i];
  if (strncmp(a, name, len) != 0) return nullptr;
  if (a[len] == '=') return a + len + 1;
  if (a[len] == '\0' && *i + 1 < argc) return argv[++*i];
  return nullptr;
}

// Options come before the mode; what is left must be the mode and the archive (and a
// directory, or for p the names to print). 0 to run, 1 when the run is over (help,
// version), -1 for a wrong command line.
int parseOptions(int argc, char** argv, int* first, Options* o) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    const char* a = argv[i];
    const char* v;
    if (strcmp(a, "--help") == 0) {
      fputs(kUsage, stdout);
      return 1;
    }
    if (strcmp(a, "--version") == 0) {
      printf("zipsieve %s\n", ZIPSIEVE_VERSION);
      return 1;
    }
    if (strcmp(a, "--keep-setuid") == 0) o->keepSpecialBits = true;
    else if (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0) o->quiet = true;
    else if (strcmp(a, "-n") == 0 || strcmp(a, "--no-overwrite") == 0) o->noOverwrite = true;
    else if (strcmp(a, "--zlib-only") == 0) o->fastInflate = false;
    else if ((v = optionValue("--threads", argc, argv, &i))) {
      char* end = nullptr;
      unsigned long n = strtoul(v, &end, 10);
      if (*v < '1' || *v > '9' || *end || n > 64) return -1;
      o->threads = static_cast<unsigned>(n);
    } else if ((v = optionValue("--include", argc, argv, &i))) o->include.push_back(v);
    else if ((v = optionValue("--exclude", argc, argv, &i))) o->exclude.push_back(v);
    else if ((v = optionValue("--password-file", argc, argv, &i))) o->passwordFile = v;
    else if ((v = optionValue("--report", argc, argv, &i))) o->reportPath = v;
    else if ((v = optionValue("--max-output", argc, argv, &i))) {
      if (!parseSize(v, &o->outputLimit)) return -1;
    } else {
      return -1;
    }
  }
  *first = i;
  return 0;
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

// The summary's word on the status: the first thing that kept the run from being whole.
const char* whyNotWhole(const Run& run, bool whole) {
  if (whole) return run.mode.flag == 'h' ? "the first entry passed its check" : "everything came out and the archive was whole";
  if (run.outputLimited) return "the output limit was reached";
  if (run.fin.failed()) return "a read of the archive failed";
  if (run.failed > 0 || run.damaged > 0) return "entries were damaged, refused or not written";
  if (run.skipped > 0) return "bytes were skipped";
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
    {'h', false, true, false, funcReadLocalFileData, checkWhole},
    {'r', true, true, false, funcRecoverLocalFileData, funcRecover},
    {'t', true, false, false, funcRecoverLocalFileData, funcRecover},  // recovery's checks, nothing written
    {'l', false, false, false, funcListLocalFileData, listWhole},
    {'p', false, false, true, funcReadLocalFileData, funcDecompress},  // contents to standard output
};

}  // namespace

// The status tells the truth: 0 only when everything came out and the archive was whole (in
// check mode: the first entry passed), 1 when anything was lost, damaged, skipped, refused or
// not written, or the archive ended early; 255 for a wrong command line, a failed allocation
// and an archive that cannot be opened.
int zipsieveMain(int argc, char** argv) {
  // Entry times are local times. Without TZ the C library looks at /etc/localtime again at
  // every conversion; named once, the zone file is read once.
  setenv("TZ", ":/etc/localtime", 0);
  int first = 1;
  Options opt;
  int parsed = parseOptions(argc, argv, &first, &opt);
  if (parsed > 0) return 0;
  const Mode* mode = nullptr;
  for (const Mode& m : kModes)
    if (parsed == 0 && argc - first >= 2 && argv[first][0] == m.flag) mode = &m;
  // After the archive: one directory to extract into, or for p the names to print.
  const char* dir = nullptr;
  if (mode && mode->toStdout) {
    for (int i = first + 2; i < argc; i++) opt.include.push_back(argv[i]);
  } else if (mode && argc - first == 3 && argv[first + 2][0] != '-') {
    dir = argv[first + 2];
  } else if (argc - first != 2) {
    mode = nullptr;  // an option after the mode is a mistake, not a directory's name
  }
  if (!mode) {
    fputs(kUsage, stderr);
    return -1;
  }
  if (opt.threads == 0) opt.threads = coresToUse();
  const char* path = argv[first + 1];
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
  if (!run.fin.open(path)) {
    fprintf(stderr, "Zip File Can't open [%s]\n", path);
    return -1;
  }
  if (!takePassword(run)) return -1;
  if (opt.reportPath) {
    run.report = std::make_unique<Report>();
    if (!run.report->open(opt.reportPath)) {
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
  bool whole = mode->walk(run);
  // Permissions, links and directory times, once every file is written; a link that cannot
  // be made fails the run.
  const bool linksMade = run.meta.finish(run.dirs) == 0;
  if (!linksMade) whole = false;
  if (run.report) run.report->summary(run, whole ? 0 : 1, linksMade ? whyNotWhole(run, whole) : "links could not be made");
  return whole ? 0 : 1;
}

#ifndef ZIPSIEVE_NO_MAIN
int main(int argc, char** argv) { return zipsieveMain(argc, argv); }
#endif
