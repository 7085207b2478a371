// zuroz.cpp - the command line and the working state of a run, the reader of the archive
// stream, the archive walk of extraction mode, and check mode. What a record or an entry
// holds is read by records and extract.
#include "zuroz.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "extract.h"
#include "records.h"

const unsigned char giSigLocakHdr[4] = {0x50, 0x4B, 0x03, 0x04};

unsigned char* gcInFileData = nullptr;
unsigned char* gcOutFileData = nullptr;
ArchiveReader fin;
z_stream z;

void zsSay(FILE* stream, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stream, fmt, args);
  va_end(args);
}

Buffer::Buffer(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<unsigned char*>(p);
  size_ = size;
}

Buffer::~Buffer() {
  if (data_) munmap(data_, size_);
}

bool ArchiveReader::open(const char* path) {
  close();
  if (!ahead_) ahead_.reset(new (std::nothrow) unsigned char[kAheadSize + kPeekMax]);
  if (!window_) window_.reset(new (std::nothrow) unsigned char[kPeekMax]);
  if (!ahead_ || !window_) return false;
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);  // fails harmlessly on a pipe
  return true;
}

void ArchiveReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  aheadPos_ = aheadLen_ = backLen_ = lastLen_ = 0;
  back_ = lastEnd_ = nullptr;
  offset_ = 0;
}

int64_t ArchiveReader::readFd(unsigned char* dst, int64_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, dst, static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Bytes come from what was handed back first, then from the read-ahead block, then from the
// descriptor. Handed-back bytes sit in the caller's memory at or after any destination the
// caller reads into next (the tool moves back only into the input buffer and reads a
// signature before the next chunk), so the forward copy out of them is safe.
int64_t ArchiveReader::read(unsigned char* dst, int64_t n) {
  int64_t got = 0;
  if (backLen_ > 0 && n > 0) {
    size_t k = static_cast<size_t>(n) < backLen_ ? static_cast<size_t>(n) : backLen_;
    if (dst != back_) memmove(dst, back_, k);
    back_ += k;
    backLen_ -= k;
    got = static_cast<int64_t>(k);
  }
  while (got < n) {
    if (aheadPos_ < aheadLen_) {
      size_t k = static_cast<size_t>(n - got) < aheadLen_ - aheadPos_ ? static_cast<size_t>(n - got)
                                                                        : aheadLen_ - aheadPos_;
      memcpy(dst + got, ahead_.get() + aheadPos_, k);
      aheadPos_ += k;
      got += static_cast<int64_t>(k);
      continue;
    }
    int64_t r;
    if (n - got >= static_cast<int64_t>(kAheadSize)) {
      r = readFd(dst + got, n - got);
      if (r > 0) got += r;
    } else {
      r = readFd(ahead_.get(), kAheadSize);
      aheadPos_ = 0;
      aheadLen_ = r > 0 ? static_cast<size_t>(r) : 0;
    }
    if (r < 0) return -1;
    if (r == 0) break;
  }
  // Reads that follow each other in memory make one run of bytes a move back can land in.
  lastLen_ = dst == lastEnd_ ? lastLen_ + static_cast<size_t>(got) : static_cast<size_t>(got);
  lastEnd_ = dst + got;
  offset_ += static_cast<uint64_t>(got);
  return got;
}

// Handed-back bytes stay where they are: when they are fewer than n, they and the first bytes
// of the read-ahead block are copied together into the peek window. Gathering them into the
// block instead would need room for both, and after a peek has filled the block to its end
// a move back can hand back more bytes than the block has delivered.
const unsigned char* ArchiveReader::peek(size_t n, size_t* avail) {
  if (n > kPeekMax) n = kPeekMax;
  if (backLen_ >= n) {
    *avail = n;
    return back_;
  }
  size_t want = n - backLen_;
  unsigned char* a = ahead_.get();
  if (aheadLen_ - aheadPos_ < want) {
    memmove(a, a + aheadPos_, aheadLen_ - aheadPos_);
    aheadLen_ -= aheadPos_;
    aheadPos_ = 0;
    while (aheadLen_ < want) {
      int64_t r = readFd(a + aheadLen_, static_cast<int64_t>(kAheadSize + kPeekMax - aheadLen_));
      if (r < 0) return nullptr;
      if (r == 0) break;
      aheadLen_ += static_cast<size_t>(r);
    }
  }
  size_t have = aheadLen_ - aheadPos_;
  size_t take = have < want ? have : want;
  *avail = backLen_ + take;
  if (backLen_ == 0) return a + aheadPos_;
  memcpy(window_.get(), back_, backLen_);
  memcpy(window_.get() + backLen_, a + aheadPos_, take);
  return window_.get();
}

int64_t ArchiveReader::sizeIfKnown() const {
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int ArchiveReader::unread(unsigned char* from, int64_t n) {
  if (n < 0 || static_cast<size_t>(n) > lastLen_ || from + n != lastEnd_) return -1;
  // Bytes handed back earlier and not yet read again follow these ones in the archive.
  // The last read came from them alone, so they lie at or after its end: close the gap.
  if (backLen_ > 0) memmove(lastEnd_, back_, backLen_);
  back_ = from;
  backLen_ += static_cast<size_t>(n);
  lastEnd_ = from;
  lastLen_ -= static_cast<size_t>(n);
  offset_ -= static_cast<uint64_t>(n);
  return 0;
}

int funcReadLFileSig(uint32_t* sig) {
  unsigned char b[4];
  int64_t got = fin.read(b, sizeof b);
  if (got < 0) {
    ZS_ERR("[%s:%d]read err\n");
    return static_cast<int>(got);
  }
  if (got < static_cast<int64_t>(sizeof b)) {
    ZS_ERR("[%s:%d]less data size[%d]\n", static_cast<int>(got));
    return kStatusFail;
  }
  *sig = getLe32(b);
  return kStatusOk;
}

namespace {

// Hands a record to its reader, the signature read; in recovery, local headers go to the
// recovery driver.
int readRecord(uint32_t sig) {
  switch (sig) {
    case kSigLocalHdr: return gbRecover ? funcRecoverLocalFileData() : funcReadLocalFileData();
    case kSigCentralHdr: return funcReadOtherFileData(kCentralDirHdr);
    case kSigDigitalSig: return funcReadOtherFileData(kDigitalSig);
    case kSigZip64End: return funcReadOtherFileData(kZip64EndRecord);
    case kSigZip64Locator: return funcReadOtherFileData(kZip64EndLocator);
    case kSigEndOfCentralDir: return funcReadOtherFileData(kEndOfCentralDir);
    case kSigDataDescriptor: return funcReadOtherFileData(kDataDescriptor);
    default:
      ZS_ERR("[%s,%d]Find error data!!![%.8x]\n", sig);
      return kStatusFail;
  }
}

}  // namespace

// The walk trusts only that each record is followed directly by the next: it never seeks to
// the central directory, so an archive cut short or arriving on a pipe gives what it holds.
void funcDecompress() {
  int status;
  do {
    uint32_t sig = 0;
    status = funcReadLFileSig(&sig);
    if (status) break;
    status = readRecord(sig);
  } while (status == kStatusOk);
}

// Recovery never stops before the end of the archive: where a record cannot be trusted or an
// entry's damage leaves the archive between records, the scan moves forward to the next
// plausible record, and each span it passes over is reported.
void funcRecover() {
  gbRecover = true;
  giIntact = giDamaged = giSkipped = 0;
  for (;;) {
    size_t avail = 0;
    if (!fin.peek(1, &avail) || avail == 0) break;
    uint64_t at = fin.offset();
    if (funcPlausibleHere(false) == 1) {
      uint32_t sig = 0;
      funcReadLFileSig(&sig);
      int status = readRecord(sig);
      if (status == kStatusOk) continue;
      if (sig == kSigLocalHdr) at = fin.offset();  // an entry's own bytes are not skipped
    }
    if (funcScanForward(nullptr, nullptr) < 0) break;
    uint64_t span = fin.offset() - at;
    if (span > 0) {
      ZS_ERR("[%s,%d]Skipped %" PRIu64 " bytes at offset %" PRIu64 "\n", span, at);
      giSkipped += span;
    }
  }
  ZS_ERR("[%s,%d]Recovered: %" PRIu64 " entries intact, %" PRIu64 " damaged, %" PRIu64 " bytes skipped\n", giIntact,
         giDamaged, giSkipped);
}

int funcReadDataDescripter(unsigned char* buf) {
  int64_t got = fin.read(buf, 12);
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

// Check mode's entry: its first chunk only, through extraction's own writers.
int checkFirstChunk(const LFileHdr& hdr, char* name) {
  InflateStream stream;
  int status = stream.setUp();
  if (status) return status;
  int64_t consumed = 0;
  int64_t chunk_len = 0;
  status = funcGetDecompressData(chunk_len, consumed, hdr.compSize);
  if (status) return status;
  if (hdr.method == 0) {
    status = funcWriteUncompressedData(name, consumed, chunk_len);
  } else {
    status = funcExecuteDecompress(name, consumed, chunk_len);
  }
  int ended = stream.end();
  return ended ? ended : status;
}

}  // namespace

// A pass means the first entry's header and first chunk are sound; the entry's file is
// written as a side effect. The descriptor is read, not compared with anything.
int funcCheck() {
  uint32_t sig = 0;
  int status = funcReadLFileSig(&sig);
  if (status) return status;
  if (sig != kSigLocalHdr) {
    fputs("Find NON local data signature\n", stdout);
    return kStatusFail;
  }
  LFileHdr hdr;
  Block name;
  Block extra;
  status = funcReadLFileHdr(hdr, name, extra);
  if (status) return status;
  char* nm = name.get();
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:
    case EntryKind::kEncrypted:
    case EntryKind::kNoName:
      funcSayNotExtracted(kind, nm);
      return kStatusFail;
    case EntryKind::kDirectory:
      return funcMakeDirFromFileName(hdr.nameLen, nm);
    case EntryKind::kStreamed: {  // to the end of its data, and its descriptor checked
      bool mismatch = false;
      status = funcExtractStreamed(hdr, nm, true, &mismatch);
      return status ? status : mismatch ? kStatusFail : kStatusOk;
    }
    case EntryKind::kEmptyFile:
      funcMakeDirFromFileName(hdr.nameLen, nm);
      return funcExecuteWriteFile(nm, 1, gcOutFileData, 0);
    case EntryKind::kNoData:
      return funcMakeDirFromFileName(hdr.nameLen, nm);
    case EntryKind::kData:
      break;
  }
  status = checkFirstChunk(hdr, nm);
  if (status) return status;
  unsigned char descriptor[12];
  return funcReadDataDescripter(descriptor);
}

namespace {

void usage() {
  fputs("Usage: zipsieve flag infile outfile\n", stderr);
  fputs("  flag: d=decompress h=check\n", stderr);
}

}  // namespace

// Whatever happens inside a mode, the run ends with 0 once the archive is open: what came
// out and what did not is told by the messages.
int zipsieveMain(int argc, char** argv) {
  char mode = argc == 3 ? argv[1][0] : '\0';
  if (mode != 'd' && mode != 'h' && mode != 'r') {
    usage();
    return -1;
  }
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
  if (!fin.open(argv[2])) {
    fprintf(stderr, "Zip File Can't open [%s]\n", argv[2]);
    return -1;
  }
  gcInFileData = in.data();
  gcOutFileData = out.data();
  gbRecover = false;
  if (mode == 'd') {
    funcDecompress();
  } else if (mode == 'h') {
    funcCheck();
  } else {
    funcRecover();
  }
  fin.close();
  gcInFileData = gcOutFileData = nullptr;
  // Recovery says in its status whether everything came out whole.
  return mode == 'r' && (giDamaged > 0 || giSkipped > 0) ? 1 : 0;
}

#ifndef ZIPSIEVE_NO_MAIN
int main(int argc, char** argv) { return zipsieveMain(argc, argv); }
#endif
