// records.cpp - reads the local file header, name and extra field of an entry, and reads
// past the records without entry data (central directory, digital signature, zip64 end
// record and locator, end record). Nothing in those records is interpreted. What a stored
// name means is decided in names.cpp; its confinement is here.
#include "records.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "entry.h"
#include "names.h"
#include "run.h"


namespace {

constexpr int64_t kLocalFixedLen = 26;  // local header after its signature
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kUnicodePathExtraId = 0x7075;  // Info-ZIP's UTF-8 name: names.cpp

uint64_t getLe64(const unsigned char* p) { return getLe32(p) | static_cast<uint64_t>(getLe32(p + 4)) << 32; }

// Extra fields are a list of (id, length, data) records. The data of the first field with
// tag `id`, and in *size its length, cut to what the extra field holds: a field may claim
// more. *cut says whether it did.
const unsigned char* findExtraField(const unsigned char* p, size_t len, uint16_t id, size_t* size, bool* cut) {
  while (len >= 4) {
    uint16_t tag = getLe16(p);
    *size = getLe16(p + 2);
    *cut = *size > len - 4;
    if (*cut) *size = len - 4;
    if (tag == id) return p + 4;
    p += 4 + *size;
    len -= 4 + *size;
  }
  return nullptr;
}

// A size of 0xFFFFFFFF in a local header is in the ZIP64 field: both sizes, uncompressed
// first, in a local header (APPNOTE 4.5.3). Some writers put only the ones that overflow, as
// in the central directory; those are taken in the same order for the fields that hold the
// marker. A size the field does not give keeps the marker.
// Sizes beyond this are no real entry's (an exabyte): they keep the marker and are refused, so
// that every count of an entry's bytes stays a signed 64-bit number.
constexpr uint64_t kMaxZip64Size = uint64_t{1} << 60;

void takeZip64Sizes(LFileHdr& hdr, const unsigned char* field, size_t size) {
  auto take = [](uint64_t* v, const unsigned char* p) {
    uint64_t got = getLe64(p);
    if (got < kMaxZip64Size) *v = got;
  };
  if (size >= 16) {
    take(&hdr.uncompSize, field);
    take(&hdr.compSize, field + 8);
    return;
  }
  for (uint64_t* v : {&hdr.uncompSize, &hdr.compSize}) {
    if (*v != kZip64Marker || size < 8) continue;
    take(v, field);
    field += 8;
    size -= 8;
  }
}

// A fresh block of `len` bytes and a terminator.
int allocBlock(Block& block, size_t len) {
  block.reset(new (std::nothrow) char[len + 1]);
  if (!block) {
    ZS_ERR("alloc error [%s:%d]\n");
    return kStatusFail;
  }
  return kStatusOk;
}

// Reads a variable part of `len` bytes into a fresh block. The message for a short read
// is the caller's: a name and an extra field say different things.
int readBlock(ArchiveReader& fin, Block& block, size_t len, int64_t* got) {
  if (int status = allocBlock(block, len)) return status;
  *got = fin.read(reinterpret_cast<unsigned char*>(block.get()), static_cast<int64_t>(len));
  if (*got < 0) {
    ZS_ERR("read err[%s:%d]\n");
    return static_cast<int>(*got);
  }
  block[*got] = '\0';
  return kStatusOk;
}

// One pass of confinement: drop the leading '/'s, then every component that is exactly
// ".." together with the '/' after it. Empty components ("a//b") stay.
size_t confineOnce(char* s, size_t len) {
  size_t r = 0;
  while (r < len && s[r] == '/') r++;
  size_t w = 0;
  while (r < len) {
    size_t end = r;
    while (end < len && s[end] != '/') end++;
    size_t next = end < len ? end + 1 : end;
    bool dotdot = end - r == 2 && s[r] == '.' && s[r + 1] == '.';
    if (!dotdot) {
      memmove(s + w, s + r, next - r);
      w += next - r;
    }
    r = next;
  }
  s[w] = '\0';
  return w;
}

}  // namespace

// A removal can bring a new leading '/' or ".." to light ("..//etc" gives "/etc"), so the
// passes repeat until the name stops changing. The name ends at its first zero byte, as
// every path operation downstream sees it.
size_t funcConfineName(char* name) {
  size_t len = strlen(name);
  for (;;) {
    size_t shorter = confineOnce(name, len);
    if (shorter == len) return len;
    len = shorter;
  }
}

namespace {

// The 26 fixed bytes after the signature, into the header's fields.
int readFixedPart(ArchiveReader& fin, LFileHdr& hdr) {
  unsigned char f[kLocalFixedLen];
  int64_t got = fin.read(f, kLocalFixedLen);
  if (got < 0) {
    ZS_ERR("[%s:%d]read err\n");
    return static_cast<int>(got);
  }
  if (got < kLocalFixedLen) {
    ZS_ERR("[%s:%d]less data size[%d]\n", static_cast<int>(got));
    return kStatusFail;
  }
  hdr.version = getLe16(f);
  hdr.flags = getLe16(f + 2);
  hdr.method = getLe16(f + 4);
  hdr.modTime = getLe16(f + 6);
  hdr.modDate = getLe16(f + 8);
  hdr.crc32 = getLe32(f + 10);
  hdr.compSize = getLe32(f + 14);
  hdr.uncompSize = getLe32(f + 18);
  hdr.nameLen = getLe16(f + 22);
  hdr.extraLen = getLe16(f + 24);
  return kStatusOk;
}

// Puts the name the archive meant (names.cpp decides which) in the place of the `storedLen`
// bytes read, decoded to UTF-8 where they are CP437, then confines it. The name is confined
// on every path, also when its new block cannot be had and the stored one stays.
int settleName(LFileHdr& hdr, Block& name, size_t storedLen, const unsigned char* extra, size_t extraLen) {
  const unsigned char* stored = reinterpret_cast<unsigned char*>(name.get());
  size_t fieldSize = 0;
  bool cut = false;
  const unsigned char* field = extra ? findExtraField(extra, extraLen, kUnicodePathExtraId, &fieldSize, &cut) : nullptr;
  NameSource src = funcNameSource(hdr.flags, stored, storedLen, cut ? nullptr : field, fieldSize);
  int status = kStatusOk;
  if (src.bytes != stored || src.cp437) {
    size_t len = src.cp437 ? funcCp437ToUtf8(src.bytes, src.len, nullptr) : src.len;
    Block meant;
    status = allocBlock(meant, len);
    if (status == kStatusOk) {
      if (src.cp437) funcCp437ToUtf8(src.bytes, src.len, meant.get());
      else memcpy(meant.get(), src.bytes, len);
      meant[len] = '\0';
      name = std::move(meant);
    }
  }
  size_t len = strlen(name.get());
  hdr.storedAsDir = len > 0 && name[len - 1] == '/';
  hdr.nameLen = static_cast<uint32_t>(funcConfineName(name.get()));
  return status;
}

}  // namespace

int funcSettleName(LFileHdr& hdr, Block& name, size_t storedLen, const unsigned char* extra, size_t extraLen) {
  return settleName(hdr, name, storedLen, extra, extraLen);
}

// In the central directory only the values that overflow are in the ZIP64 field, in this
// order (APPNOTE 4.5.3); each keeps the marker where the field does not give it.
bool funcParseCentralRecord(const unsigned char* rec, size_t avail, CentralRecord* c) {
  if (avail < 42) return false;
  LFileHdr& h = c->hdr;
  h.version = getLe16(rec + 2);
  h.flags = getLe16(rec + 4);
  h.method = getLe16(rec + 6);
  h.modTime = getLe16(rec + 8);
  h.modDate = getLe16(rec + 10);
  h.crc32 = getLe32(rec + 12);
  h.compSize = getLe32(rec + 16);
  h.uncompSize = getLe32(rec + 20);
  h.nameLen = getLe16(rec + 24);
  h.extraLen = getLe16(rec + 26);
  c->commentLen = getLe16(rec + 28);
  c->localOffset = getLe32(rec + 38);
  c->fixed = rec;
  if (avail < c->length() - 4) return false;
  c->name = rec + 42;
  c->extra = c->name + h.nameLen;
  size_t size = 0;
  bool cut = false;
  const unsigned char* field = findExtraField(c->extra, h.extraLen, kZip64ExtraId, &size, &cut);
  if (!field) return true;
  h.zip64 = true;
  for (uint64_t* v : {&h.uncompSize, &h.compSize, &c->localOffset}) {
    if (*v != kZip64Marker || size < 8) continue;
    uint64_t got = getLe64(field);
    if (got < kMaxZip64Size) *v = got;
    field += 8;
    size -= 8;
  }
  return true;
}

// The extra field follows the name in the header and may hold the name the archive meant,
// so the name is settled (and confined) only after both are read.
int funcReadLFileHdr(ArchiveReader& fin, Entry& e, bool* zip64) {
  LFileHdr& hdr = e.hdr;
  int status = readFixedPart(fin, hdr);
  if (status) return status;
  int64_t got = 0;
  status = readBlock(fin, e.name, hdr.nameLen, &got);
  if (status) return status;
  if (got < hdr.nameLen) {
    ZS_ERR("file name - no data[%s:%d]\n");
    return kStatusShort;
  }
  const size_t storedLen = hdr.nameLen;
  e.stored.assign(e.name.get(), storedLen);

  *zip64 = false;
  if (hdr.extraLen > 0) {
    status = readBlock(fin, e.extra, hdr.extraLen, &got);
    if (status == kStatusOk && got < hdr.extraLen) {
      ZS_ERR("extra data - no data[%s:%d]\n");
      status = kStatusShort;
    }
  }
  const unsigned char* ex = status == kStatusOk ? e.extraBytes() : nullptr;
  // A zero byte ends the name, as every path call would read it; recovery takes no such
  // header for a record, so extraction says so, and the run is not whole.
  bool zeroInName = memchr(e.name.get(), 0, storedLen) != nullptr;
  int named = settleName(hdr, e.name, storedLen, ex, hdr.extraLen);
  if (zeroInName) {
    ZS_ERR("[%s,%d]Name holds a zero byte, cut there[%s]\n", ZS_NAME(e.nm()));
    e.fail(Outcome::kDamaged, "name holds a zero byte");
  }
  if (status) return status;
  if (named) return named;
  zsProgressName(e.nm());
  e.dataAt = fin.offset();
  if (!ex) return kStatusOk;

  size_t fieldSize = 0;
  bool cut = false;
  const unsigned char* field = findExtraField(ex, hdr.extraLen, kZip64ExtraId, &fieldSize, &cut);
  hdr.zip64 = *zip64 = field != nullptr;
  if (field && (hdr.compSize == kZip64Marker || hdr.uncompSize == kZip64Marker)) takeZip64Sizes(hdr, field, fieldSize);
  return kStatusOk;
}

namespace {

// Fixed bytes after the signature, and the offsets of the 16-bit lengths of the variable
// parts that follow them, in file order (-1: no such part).
struct RecordLayout {
  int64_t fixedLen;
  int lenAt[3];
};

constexpr RecordLayout kLayouts[] = {
    {42, {24, 26, 28}},  // central directory header: name, extra field, comment
    {2, {0, -1, -1}},    // digital signature: its data
    {52, {-1, -1, -1}},  // zip64 end record: the size field and any extensible data are not used
    {16, {-1, -1, -1}},  // zip64 end locator
    {18, {16, -1, -1}},  // end of central directory: the archive comment
    {12, {-1, -1, -1}},  // data descriptor: CRC-32 and sizes, 8-byte sizes after a ZIP64 header
};

}  // namespace

int funcReadOtherFileData(Run& run, unsigned kind) {
  if (kind >= sizeof kLayouts / sizeof kLayouts[0]) {
    ZS_SAY(stdout, "[%s,%d]DATA TYPE error[%d]\n", static_cast<int>(kind));
    return kStatusFail;
  }
  const RecordLayout& layout = kLayouts[kind];
  int64_t fixedLen = kind == kDataDescriptor && run.lastZip64 ? 20 : layout.fixedLen;
  unsigned char fixed[52];
  int64_t got = run.fin.read(fixed, fixedLen);
  if (got < 0) {
    ZS_ERR("[%s:%d]read err\n");
    return kStatusFail;
  }
  if (got < fixedLen) {
    ZS_ERR("[%s:%d]less data size[%d]\n", static_cast<int>(got));
    return kStatusFail;
  }
  // Every entry has a name; a central directory header without one is damage, which recovery
  // takes for noise, so the archive is not whole.
  if (kind == kCentralDirHdr && getLe16(fixed + layout.lenAt[0]) == 0) {
    ZS_ERR("[%s,%d]Central directory header without a name, at offset %" PRIu64 "\n", run.recordAt);
    run.failed++;
  }
  for (int at : layout.lenAt) {
    if (at < 0) break;
    uint16_t len = getLe16(fixed + at);
    if (len == 0) continue;
    Block part;
    if (readBlock(run.fin, part, len, &got)) return kStatusFail;
    if (got < len) {
      ZS_ERR("file name - no data[%s:%d]\n");
      return kStatusFail;
    }
  }
  return kStatusOk;
}
