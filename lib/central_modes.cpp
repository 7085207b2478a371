// central_modes.cpp - the end record found from the file's end (ZIP64 included), the central
// directory it points to read front to back in a window of its own, and each Unix mode kept
// under the local header offset and a hash of the name its header gives. The walk never
// depends on what is read here: a central directory that lies costs at most the modes.
#include "central_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ground.h"
#include "records.h"

namespace zipsieve {

namespace {

constexpr unsigned kHostUnix = 3;
constexpr size_t kEndFixed = 22;          // the end record without its comment
constexpr size_t kEndSearch = kEndFixed + 0xffff;  // the longest comment comes after it
constexpr size_t kLocatorLen = 20;        // the ZIP64 end record's locator
constexpr size_t kZip64EndFixed = 56;
constexpr size_t kCentralFixed = 46;      // a central header with its signature
constexpr size_t kCentralLongest = kCentralFixed + 3 * size_t{0xffff};
constexpr size_t kWindow = 256 * 1024;    // more than the longest central header
constexpr int kEndCandidates = 16;        // signatures inside comments are tried past, this many
constexpr uint64_t kMaxOffset = uint64_t{1} << 48;

uint64_t le64(const unsigned char* p) { return getLe32(p) | uint64_t{getLe32(p + 4)} << 32; }

uint32_t nameHash(const unsigned char* p, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The archive in its file, read by offset from where the archive begins.
struct FileView {
  int fd;
  int64_t base;
  uint64_t size;
  bool at(uint64_t offset, size_t n, unsigned char* dst) const {
    if (offset > size || n > size - offset) return false;
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd, dst + got, n - got, base + static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool sigAt(uint64_t offset, uint32_t sig) const {
    unsigned char b[4];
    return at(offset, 4, b) && getLe32(b) == sig;
  }
};

// Where the central directory lies, as an end record gives it: its first header and its end,
// and what to add to its local header offsets to count them as the walk does.
struct CentralSpan {
  uint64_t start = 0, end = 0;
  uint64_t shift = 0;
};

// The ZIP64 end record an end record with a marker in its fields stands for: the directory's
// offset and size and where that record is. The locator gives the record's place; with a
// program in front of the archive, the record stands right before its locator instead.
bool zip64End(const FileView& f, uint64_t endAt, uint64_t* cdOffset, uint64_t* cdSize, uint64_t* recordAt) {
  unsigned char loc[kLocatorLen], rec[kZip64EndFixed];
  if (endAt < kLocatorLen || !f.at(endAt - kLocatorLen, kLocatorLen, loc) || getLe32(loc) != kSigZip64Locator) return false;
  const uint64_t before = endAt - kLocatorLen;
  for (uint64_t at : {le64(loc + 8), before >= kZip64EndFixed ? before - kZip64EndFixed : before}) {
    if (at > endAt || !f.at(at, kZip64EndFixed, rec) || getLe32(rec) != kSigZip64End) continue;
    *cdSize = le64(rec + 40);
    *cdOffset = le64(rec + 48);
    *recordAt = at;
    return true;
  }
  return false;
}

// The directory an end record at `endAt` points to, where a central header stands at its
// start: at the offset it gives, or that offset moved by the bytes in front of the archive
// (a self-extracting program whose writer left the offsets counting from the archive's start).
bool spanFrom(const FileView& f, uint64_t endAt, const unsigned char* end, CentralSpan* span) {
  uint64_t cdSize = getLe32(end + 12), cdOffset = getLe32(end + 16), before = endAt;
  bool marked = getLe16(end + 10) == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff;
  if (marked) zip64End(f, endAt, &cdOffset, &cdSize, &before);
  if (cdOffset > before) return false;
  uint64_t shift = 0;
  if (!f.sigAt(cdOffset, kSigCentralHdr)) {
    if (cdSize > before - cdOffset) return false;
    shift = before - cdSize - cdOffset;
    if (shift == 0 || !f.sigAt(cdOffset + shift, kSigCentralHdr)) return false;
  }
  span->start = cdOffset + shift;
  span->end = before;
  if (cdSize <= before - span->start) span->end = span->start + cdSize;
  span->shift = shift;
  return true;
}

// The last end record in the file's tail whose directory is there; signatures met inside a
// comment are passed over.
bool findCentral(const FileView& f, CentralSpan* span) {
  if (f.size < kEndFixed) return false;
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(f.size, kEndSearch));
  uint64_t tailAt = f.size - tailLen;
  std::unique_ptr<unsigned char[]> tail(new (std::nothrow) unsigned char[tailLen]);
  if (!tail || !f.at(tailAt, tailLen, tail.get())) return false;
  int tried = 0;
  for (size_t p = tailLen - kEndFixed + 1; p-- > 0 && tried < kEndCandidates;) {
    const unsigned char* e = tail.get() + p;
    if (getLe32(e) != kSigEndOfCentralDir || p + kEndFixed + getLe16(e + 20) > tailLen) continue;
    tried++;
    if (spanFrom(f, tailAt + p, e, span)) return true;
  }
  return false;
}

}  // namespace

void CentralModes::build(int fd, int64_t base, const std::atomic<bool>& stop) {
  records_.clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < base) return;
  const FileView f{fd, base, static_cast<uint64_t>(st.st_size - base)};
  CentralSpan span;
  if (!findCentral(f, &span)) return;
  std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindow]);
  if (!window) return;
  const uint64_t last = span.end;
  uint64_t winAt = 0;
  size_t winLen = 0;
  // `n` bytes at `at` inside the window, refilled from `at` when they are not all in it.
  auto bytesAt = [&](uint64_t at, size_t n) -> const unsigned char* {
    if (at < winAt || at + n > winAt + winLen) {
      winAt = at;
      winLen = static_cast<size_t>(std::min<uint64_t>(kWindow, f.size - at));
      if (!f.at(winAt, winLen, window.get())) winLen = 0;
      if (n > winLen) return nullptr;
    }
    return window.get() + (at - winAt);
  };
  size_t read = 0;
  for (uint64_t at = span.start; at + kCentralFixed <= last && read < kMaxRecords; read++) {
    if (at - span.start > kMaxCentralBytes || stop.load(std::memory_order_relaxed)) break;
    const unsigned char* h = bytesAt(at, kCentralFixed);
    if (!h || getLe32(h) != kSigCentralHdr) break;
    size_t len = kCentralFixed + getLe16(h + 28) + getLe16(h + 30) + getLe16(h + 32);
    static_assert(kCentralLongest <= kWindow);
    if (len > last - at || !(h = bytesAt(at, len))) break;
    CentralRecord c;
    if (!funcParseCentralRecord(h + 4, len - 4, &c)) break;
    at += len;
    const unsigned host = c.fixed[1];
    const uint32_t mode = getLe32(c.fixed + 34) >> 16;
    const uint64_t local = c.localOffset + span.shift;
    if (host != kHostUnix || mode == 0 || local < c.localOffset || local >= kMaxOffset) continue;
    records_.push_back({static_cast<uint32_t>(local), static_cast<uint16_t>(local >> 32), static_cast<uint16_t>(mode),
                        nameHash(c.name, c.hdr.nameLen)});
  }
  // In the order of their offsets; headers naming one offset stay in the directory's order.
  std::stable_sort(records_.begin(), records_.end(),
                   [](const Record& a, const Record& b) { return a.offset() < b.offset(); });
  records_.shrink_to_fit();
}

uint32_t CentralModes::modeOf(uint64_t offset, const std::string& storedName) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), offset,
                             [](const Record& r, uint64_t off) { return r.offset() < off; });
  const uint32_t hash = nameHash(reinterpret_cast<const unsigned char*>(storedName.data()), storedName.size());
  for (; it != records_.end() && it->offset() == offset; ++it)
    if (it->nameHash == hash) return it->mode;
  return 0;
}

}  // namespace zipsieve
