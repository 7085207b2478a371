// extract.cpp - an entry's data from the archive to the disk: chunks of the input buffer,
// inflate into output blocks with the move back to a local header after damage, the files
// and directories named by entries, and the driver for one entry. Names arrive confined.
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "zuroz.h"

namespace {

// ZIP stores raw deflate data; these two bytes in front of it make a zlib stream header
// (deflate, 32 KiB window, no dictionary, valid check bits) so inflateInit can take it.
constexpr unsigned char kSyntheticHdr[2] = {0x78, 0x9C};
constexpr int64_t kSyntheticLen = sizeof kSyntheticHdr;

// Inflate fills an output block in slices of this size, so that zlib's Adler-32 and the
// write read the output while it is still in cache.
constexpr int64_t kSlice = 0x40000;

int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

bool writeAll(int fd, const unsigned char* data, int64_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace

EntryKind funcEntryKind(const LFileHdr& hdr, const char* name) {
  if (hdr.compSize == kZip64Marker) return EntryKind::kZip64;
  if (hdr.nameLen > 0 && name[hdr.nameLen - 1] == '/') return EntryKind::kDirectory;
  if (hdr.flags & kFlagEncrypted) return EntryKind::kEncrypted;
  if (hdr.compSize == 0) {
    bool realSizes = !(hdr.flags & kFlagDescriptor);
    if (realSizes && hdr.uncompSize == 0 && hdr.nameLen > 0) return EntryKind::kEmptyFile;
    return EntryKind::kNoData;
  }
  if (hdr.nameLen == 0) return EntryKind::kNoName;
  return EntryKind::kData;
}

void funcSayNotExtracted(EntryKind kind, const char* name) {
  switch (kind) {
    case EntryKind::kZip64: ZS_ERR("[%s,%d]ZIP64 sizes not supported[%s]\n", name); break;
    case EntryKind::kEncrypted: ZS_ERR("[%s,%d]Encrypted entry skipped[%s]\n", name); break;
    case EntryKind::kNoName: ZS_ERR("[%s,%d]Entry without a usable name skipped\n"); break;
    default: break;
  }
}

InflateStream::~InflateStream() {
  if (live_) inflateEnd(&z);
}

int InflateStream::setUp() {
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    fprintf(stderr, "inflateInit: %s\n", z.msg ? z.msg : "???");
    return kStatusFail;
  }
  live_ = true;
  return kStatusOk;
}

int InflateStream::end() {
  live_ = false;
  if (inflateEnd(&z) != Z_OK) {
    ZS_ERR("[%s,%d]inflateEnd Err[%s]\n", z.msg ? z.msg : "???");
    return kStatusFail;
  }
  return kStatusOk;
}

// The chunks of an entry form one logical stream: the synthetic header, then the entry's
// compressed-size bytes. The counters are 64-bit, so every size below the ZIP64 marker fits.
int funcGetDecompressData(int64_t& chunk_len, int64_t& consumed, int64_t compSize) {
  int64_t length;
  int64_t count;
  if (consumed == 0) {
    length = minSize(compSize + kSyntheticLen, kBufSize);
    memcpy(gcInFileData, kSyntheticHdr, kSyntheticLen);
    count = fin.read(gcInFileData + kSyntheticLen, length - kSyntheticLen);
    if (count >= 0) count += kSyntheticLen;
  } else {
    length = minSize(compSize - consumed + kSyntheticLen, kBufSize);
    count = fin.read(gcInFileData, length);
  }
  int result = kStatusOk;
  if (count < 0) {
    ZS_ERR("read err[%s:%d]\n");
    result = static_cast<int>(count);
  } else if (count < length) {
    ZS_ERR("[%s:%d]lack of data[%" PRId64 "/%" PRId64 "]\n", count, length);
    result = kStatusShort;
  }
  chunk_len = length;
  consumed += length;
  return result;
}

namespace {

// One output block: inflate fills gcOutFileData slice by slice, and the block ends as one
// call with the whole buffer would: full, input used up, stream end, or an error. A slice
// that finds nothing to do after earlier slices of the block made progress means the input
// ran out, which a single call would have reported as Z_OK.
int inflateBlock(int64_t* n) {
  *n = 0;
  for (;;) {
    int64_t room = minSize(kSlice, kBufSize - *n);
    z.next_out = gcOutFileData + *n;
    z.avail_out = static_cast<uInt>(room);
    int ret = inflate(&z, Z_NO_FLUSH);
    *n += room - z.avail_out;
    if (ret == Z_BUF_ERROR && *n > 0) return Z_OK;
    if (ret != Z_OK || z.avail_out != 0 || *n == kBufSize) return ret;
  }
}

// Damage: a local header inside the chunk is where the walk resumes. In the first chunk the
// two synthetic bytes count in both the offset and the length, so the move still lands on
// the signature (and they can never match it).
int resyncInChunk(const char* name, int ret, int64_t chunk_len) {
  fprintf(stderr, "inflate: [%d]%s\n", ret, z.msg ? z.msg : "???");
  if (chunk_len < static_cast<int64_t>(sizeof giSigLocakHdr)) return kStatusFail;
  const void* hit = memmem(gcInFileData, static_cast<size_t>(chunk_len), giSigLocakHdr, sizeof giSigLocakHdr);
  if (!hit) return kStatusFail;
  int64_t at = static_cast<const unsigned char*>(hit) - gcInFileData;
  ZS_ERR("[%s,%d]File Broken!!![%s]\n", name);
  if (fin.unread(gcInFileData + at, chunk_len - at) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    return kStatusFail;
  }
  return kStatusResync;
}

bool isIncorrectCheck(int ret) {
  return ret == Z_DATA_ERROR && z.msg && strcmp(z.msg, "incorrect data check") == 0;
}

}  // namespace

// The archive holds no Adler-32 after the deflate data, so a sound entry never reaches
// Z_STREAM_END: inflate waits for a trailer, and the entry ends with its last chunk.
int funcExecuteDecompress(char* name, int64_t consumed, int64_t chunk_len) {
  z.next_in = gcInFileData;
  z.avail_in = static_cast<uInt>(chunk_len);
  bool firstBlock = true;
  for (;;) {
    int64_t n;
    int ret = inflateBlock(&n);
    if (ret == Z_BUF_ERROR && z.avail_in == 0) return kStatusOk;
    int create = consumed == chunk_len && firstBlock;
    if (ret != Z_OK && ret != Z_STREAM_END) {
      // A bad check value comes only after the last deflate block: the 4 bytes taken for it
      // belong to the next record, and the entry's output is complete. Keep it.
      if (isIncorrectCheck(ret) && funcExecuteWriteFile(name, create, gcOutFileData, n) != 0) {
        ZS_ERR("[%s,%d]]Write error\n");
        return kStatusFail;
      }
      return resyncInChunk(name, ret, chunk_len);
    }
    bool finished = ret == Z_STREAM_END || (z.avail_in == 0 && n < kBufSize);
    int status = funcExecuteWriteFile(name, create, gcOutFileData, n);
    if (status) {
      ZS_ERR("[%s,%d]]Write error\n");
      return status;
    }
    if (finished) return kStatusOk;
    firstBlock = false;
  }
}

// A long name keeps its first 196 bytes and its last 4 (usually the extension). The glued
// name is confined again: "x/." + "./y" would otherwise form a ".." component.
static void shortenName(char* name) {
  size_t len = strlen(name);
  if (len <= kNameLimit) return;
  ZS_ERR("[%s,%d]File Name Changed(org)[%s]\n", name);
  memmove(name + kNameLimit - kNameTailKept, name + len - kNameTailKept, kNameTailKept + 1);
  funcConfineName(name);
  ZS_ERR("[%s,%d]File Name Changed(new)[%s]\n", name);
}

// Each block opens and closes the file. A failed close is a failed write: the last bytes
// may reach the disk only then.
int funcExecuteWriteFile(char* name, int create, const unsigned char* data, int64_t n) {
  shortenName(name);
  int fd;
  if (create) {
    fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      funcMakeDirFromFileName(static_cast<int>(strlen(name)), name);
      fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
  } else {
    fd = ::open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    ZS_ERR("[%s,%d]Can't open [%s]\n", name);
    return kStatusFail;
  }
  bool written = writeAll(fd, data, n);
  if (::close(fd) != 0) written = false;
  if (!written) {
    ZS_ERR("[%s,%d]Write error\n");
    return kStatusFail;
  }
  return kStatusOk;
}

// Stored data is written straight from the input buffer, without the synthetic header.
int funcWriteUncompressedData(char* name, int64_t consumed, int64_t chunk_len) {
  bool first = consumed == chunk_len;
  const unsigned char* data = first ? gcInFileData + kSyntheticLen : gcInFileData;
  int64_t n = first ? chunk_len - kSyntheticLen : chunk_len;
  ZS_ERR("[%s,%d]Writing Uncompressed data [%s,%" PRId64 ",%" PRId64 "]\n", name, consumed, n);
  if (funcExecuteWriteFile(name, first, data, n) != 0) {
    ZS_ERR("[%s,%d]]Write error\n");
    return kStatusFail;
  }
  return kStatusOk;
}

// Failures are ignored: an existing directory is the common case, and a real problem
// shows when the file is opened.
int funcMakeDirFromFileName(int len, char* name) {
  for (int i = 0; i < len; i++) {
    if (name[i] != '/') continue;
    name[i] = '\0';
    ::mkdir(name, kDirMode);
    name[i] = '/';
  }
  return kStatusOk;
}

int funcMakeDir(int len, char* name) {
  if (len == 0 || name[len - 1] != '/') return kStatusOk;
  return funcMakeDirFromFileName(len, name);
}

int funcSkipEntryData(int64_t compSize) {
  int64_t consumed = 0;
  int64_t chunk_len = 0;
  while (consumed < compSize + kSyntheticLen) {
    int status = funcGetDecompressData(chunk_len, consumed, compSize);
    if (status) return status;
  }
  return kStatusOk;
}

namespace {

// Stored and deflated data come in the same chunks; only method 0 is copied, every other
// method goes to inflate. A sound entry leaves the archive on the byte after its data.
int extractEntryData(const LFileHdr& hdr, char* name) {
  InflateStream stream;
  int status = stream.setUp();
  if (status) return status;
  int64_t consumed = 0;
  int64_t chunk_len = 0;
  do {
    status = funcGetDecompressData(chunk_len, consumed, hdr.compSize);
    if (status) break;
    if (hdr.method == 0) {
      status = funcWriteUncompressedData(name, consumed, chunk_len);
    } else {
      status = funcExecuteDecompress(name, consumed, chunk_len);
      if (status == kStatusResync) {
        status = kStatusOk;
        break;
      }
    }
  } while (status == kStatusOk && consumed < hdr.compSize + kSyntheticLen);
  int ended = stream.end();
  return ended ? ended : status;
}

}  // namespace

int funcReadLocalFileData() {
  LFileHdr hdr;
  Block name;
  Block extra;
  int status = funcReadLFileHdr(hdr, name, extra);
  if (status) return status;
  char* nm = name.get();
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:  // its data cannot be found, nor what follows it
      funcSayNotExtracted(kind, nm);
      return kStatusFail;
    case EntryKind::kDirectory:
      funcMakeDir(hdr.nameLen, nm);
      return funcSkipEntryData(hdr.compSize);
    case EntryKind::kEncrypted:
    case EntryKind::kNoName:
      funcSayNotExtracted(kind, nm);
      return funcSkipEntryData(hdr.compSize);
    case EntryKind::kEmptyFile:
      return funcExecuteWriteFile(nm, 1, gcOutFileData, 0);
    case EntryKind::kNoData:
      return funcMakeDir(hdr.nameLen, nm);
    case EntryKind::kData:
      break;
  }
  return extractEntryData(hdr, nm);
}
