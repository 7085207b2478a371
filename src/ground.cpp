// ground.cpp - the message helper, the shown form of names, the CRC-32, the mapped buffers
// and the reader of the archive stream.
#include "ground.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <ctime>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

const unsigned char giSigLocakHdr[4] = {0x50, 0x4B, 0x03, 0x04};

namespace {

// A walk says its messages from its own thread; walks of a library's archives run on threads
// of their own at once, so each thread keeps its own messages (and may give them to a sink).
thread_local uint64_t gSaid = 0;
thread_local bool gHolding = false;
thread_local bool gTrial = false;
thread_local std::deque<std::pair<FILE*, std::string>> gHeld;
thread_local uint64_t gHeldFrom = 0;  // the place of gHeld's first message among all ever held
thread_local MessageSink gSink = nullptr;
thread_local void* gSinkContext = nullptr;

// A message goes to its stream, or to the thread's sink when it has one.
void emit(FILE* stream, const char* text) {
  if (gSink) {
    gSink(gSinkContext, stream, text);
    return;
  }
  if (stream == stderr) zsProgressClear();
  fputs(text, stream);
}

// The progress line's state. Only the walk's thread draws it and says messages; the signal
// handlers read `gProgressShown` alone.
struct Progress {
  bool on = false;
  int64_t total = -1;
  uint64_t offset = 0;
  uint64_t entries = 0;
  std::string name;
  struct timespec start {};
  double lastDraw = -1;  // seconds since start
  size_t width = 80;
};
Progress gProgress;
volatile sig_atomic_t gProgressShown = 0;

// Redrawn at most this often; nothing is drawn for a walk shorter than the first delay.
constexpr double kProgressEvery = 0.2;
constexpr double kProgressFirst = 0.5;

double secondsSince(const struct timespec& t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - t0.tv_sec) + static_cast<double>(now.tv_nsec - t0.tv_nsec) / 1e9;
}

// A byte count in binary units, as people read them.
std::string sizeText(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    u++;
  }
  char b[32];
  snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return b;
}

void drawProgress(double elapsed) {
  const Progress& p = gProgress;
  std::string line;
  char b[64];
  if (p.total > 0) {
    snprintf(b, sizeof b, "%3d%% ", static_cast<int>(100.0 * static_cast<double>(p.offset) / static_cast<double>(p.total)));
    line += b;
    line += sizeText(static_cast<double>(p.offset)) + " of " + sizeText(static_cast<double>(p.total));
  } else {
    line += sizeText(static_cast<double>(p.offset));
  }
  snprintf(b, sizeof b, ", %" PRIu64 " %s, ", p.entries, p.entries == 1 ? "entry" : "entries");
  line += b;
  line += sizeText(elapsed > 0 ? static_cast<double>(p.offset) / elapsed : 0) + "/s";
  if (!p.name.empty()) line += " - " + shownName(p.name.c_str());
  // A wrapped line could not be redrawn in place; a name is not cut inside a UTF-8 character.
  if (line.size() >= p.width) {
    size_t keep = p.width - 1;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) keep--;
    line.resize(keep);
  }
  std::string out = "\r" + line + "\033[K";
  fwrite(out.data(), 1, out.size(), stderr);
  gProgressShown = 1;
}

// Prints the message, or keeps it when `hold`.
void sayOrHold(bool hold, FILE* stream, const char* fmt, va_list args) {
  if (!hold && !gSink) {
    if (stream == stderr) zsProgressClear();
    vfprintf(stream, fmt, args);
    return;
  }
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, fmt, args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), static_cast<size_t>(n) + 1, fmt, again);
  va_end(again);
  if (!hold) emit(stream, text.c_str());
  else gHeld.emplace_back(stream, std::move(text));
}

}  // namespace

void zsProgressBegin(int64_t total) {
  gProgress = Progress{};
  gProgress.on = true;
  gProgress.total = total;
  clock_gettime(CLOCK_MONOTONIC, &gProgress.start);
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) gProgress.width = ws.ws_col;
}

void zsProgressAt(uint64_t offset) {
  if (!gProgress.on) return;
  gProgress.offset = offset;
  double t = secondsSince(gProgress.start);
  if (t < kProgressFirst || (gProgress.lastDraw >= 0 && t - gProgress.lastDraw < kProgressEvery)) return;
  gProgress.lastDraw = t;
  drawProgress(t);
}

void zsProgressEntry() {
  if (gProgress.on) gProgress.entries++;
}

void zsProgressName(const char* name) {
  if (gProgress.on) gProgress.name = name;
}

void zsProgressClear() {
  if (!gProgressShown) return;
  fputs("\r\033[K", stderr);
  gProgressShown = 0;  // drawn again at the next report due, below the messages
}

void zsProgressClearFromSignal() {
  if (!gProgressShown) return;
  ssize_t w = ::write(STDERR_FILENO, "\r\033[K", 4);
  (void)w;
}

void zsProgressEnd() {
  zsProgressClear();
  gProgress.on = false;
}

void zsPlain(FILE* stream, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sayOrHold(gTrial, stream, fmt, args);
  va_end(args);
}

void zsSay(FILE* stream, const char* fmt, ...) {
  gSaid++;
  va_list args;
  va_start(args, fmt);
  sayOrHold(gHolding, stream, fmt, args);
  va_end(args);
}

uint64_t zsSaidCount() { return gSaid; }

void zsSayNow(FILE* stream, const char* fmt, ...) {
  gSaid++;
  va_list args;
  va_start(args, fmt);
  sayOrHold(gTrial, stream, fmt, args);
  va_end(args);
}

void zsSayLine(FILE* stream, const std::string& line) {
  if (gTrial) {
    gHeld.emplace_back(stream, line);
    return;
  }
  emit(stream, line.c_str());
}

void zsDropHeld() {
  gHeldFrom += gHeld.size();
  gHeld.clear();
}

void zsTrial(bool on) {
  gTrial = gHolding = on;
  zsDropHeld();
}

uint64_t zsHeldMark() { return gHeldFrom + gHeld.size(); }

void zsSayHeldBefore(uint64_t mark) {
  if (mark <= gHeldFrom) return;
  if (!gSink) zsProgressClear();
  for (; gHeldFrom < mark && !gHeld.empty(); gHeldFrom++) {
    emit(gHeld.front().first, gHeld.front().second.c_str());
    gHeld.pop_front();
  }
}

void zsDropHeldFrom(uint64_t mark) {
  while (zsHeldMark() > mark && !gHeld.empty()) gHeld.pop_back();
}

void zsHold(bool hold) {
  if (!hold) zsSayHeldBefore(zsHeldMark());
  gHolding = hold;
}

void zsSetSink(MessageSink sink, void* context) {
  gSink = sink;
  gSinkContext = context;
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
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  return fd >= 0 && adopt(fd);
}

bool ArchiveReader::adopt(int fd) {
  close();
  fd_ = fd;
  if (!ahead_) ahead_.reset(new (std::nothrow) unsigned char[kAheadSize + kPeekMax]);
  if (!window_) window_.reset(new (std::nothrow) unsigned char[kPeekMax]);
  if (!ahead_ || !window_) return false;
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);  // fails harmlessly on a pipe
  struct stat st;
  seekable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  base_ = seekable_ ? lseek(fd_, 0, SEEK_CUR) : 0;
  if (base_ < 0) seekable_ = false;
  return true;
}

bool ArchiveReader::openSource(std::function<int64_t(unsigned char*, int64_t)> source, uint64_t offset) {
  close();
  if (!ahead_) ahead_.reset(new (std::nothrow) unsigned char[kAheadSize + kPeekMax]);
  if (!window_) window_.reset(new (std::nothrow) unsigned char[kPeekMax]);
  if (!ahead_ || !window_) return false;
  source_ = std::move(source);
  offset_ = offset;
  return true;
}

void ArchiveReader::close() {
  source_ = nullptr;
  unmap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  aheadPos_ = aheadLen_ = backLen_ = lastLen_ = 0;
  failed_ = false;
  back_ = lastEnd_ = nullptr;
  offset_ = 0;
  seekable_ = false;
}

int ArchiveReader::rewindTo(uint64_t offset) {
  if (!seekable_ || lseek(fd_, base_ + static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  aheadPos_ = aheadLen_ = backLen_ = lastLen_ = 0;
  back_ = lastEnd_ = nullptr;
  offset_ = offset;
  return 0;
}

int64_t ArchiveReader::readFd(unsigned char* dst, int64_t n) {
  if (stop_ && stop_->load(std::memory_order_relaxed)) return 0;
  if (source_) return source_(dst, n);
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
  zsProgressAt(offset_);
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
    if (r < 0) {
      failed_ = true;
      return -1;
    }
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
      if (r < 0) {
        failed_ = true;
        return nullptr;
      }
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

namespace {

// Pages of the archive mapped into memory are the file's own: when another process cuts the
// file short under the run, those past its new end are gone, and reading one raises SIGBUS
// (a write() from one fails with EFAULT instead). Each mapping is noted here; the handler
// puts zero pages in the place of a noted one that faulted and marks it lost, so the copy in
// progress runs on and ends, and the caller, finding its mapping lost, reads the chunk again,
// which then finds the archive cut as any read does.
struct NotedMap {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> len{0};
  std::atomic<bool> lost{false};
};
// The walk's chunk and the one mapped ahead, a window for each part of a whole copy, with
// room to spare.
constexpr int kNotedMaps = 12;
NotedMap gNotedMaps[kNotedMaps];

void onBusError(int sig, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (NotedMap& m : gNotedMaps) {
    const uintptr_t base = m.base.load();
    const size_t len = m.len.load();
    if (base == 0 || at < base || at >= base + len) continue;
    m.lost.store(true);
    void* zeros = mmap(reinterpret_cast<void*>(base), len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  signal(sig, SIG_DFL);  // no page of the archive: the fault it is, raised again on return
}

void catchBusErrors() {
  static std::atomic<bool> caught{false};
  if (caught.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_sigaction = onBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

int noteMap(void* base, size_t len) {
  for (int i = 0; i < kNotedMaps; i++) {
    uintptr_t none = 0;
    NotedMap& m = gNotedMaps[i];
    if (!m.base.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(base))) continue;
    m.lost.store(false);
    m.len.store(len);
    return i;
  }
  return -1;
}

// Ends a mapping and its note: whether it was lost.
bool endMap(void* base, size_t len, int note) {
  munmap(base, len);
  if (note < 0) return false;
  const bool lost = gNotedMaps[note].lost.load();
  gNotedMaps[note].len.store(0);
  gNotedMaps[note].base.store(0);
  return lost;
}

}  // namespace

bool ArchiveReader::mappingLost() const { return map_ && mapNote_ >= 0 && gNotedMaps[mapNote_].lost.load(); }

void ArchiveReader::unmap() {
  if (map_) endMap(map_, mapLen_, mapNote_);
  map_ = nullptr;
  mapLen_ = 0;
  mapNote_ = -1;
}

void MappedPages::unmap() {
  if (base) endMap(base, len, note);
  *this = MappedPages();
}

MappedPages ArchiveReader::mapAt(uint64_t offset, int64_t n) const {
  MappedPages m;
  int64_t size = sizeIfKnown();
  if (!seekable_ || n <= 0 || size < 0 || static_cast<uint64_t>(size - base_) < offset + static_cast<uint64_t>(n))
    return m;
  const off_t at = base_ + static_cast<off_t>(offset);
  const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  const off_t start = at - at % page;
  size_t len = static_cast<size_t>(n + (at - start));
  // The pages are read in now, in one call, rather than one fault at a time.
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, start);
  if (p == MAP_FAILED) return m;
  m.note = noteMap(p, len);
  if (m.note < 0) {
    munmap(p, len);  // no note to be had: the chunk is read instead
    return m;
  }
  m.base = p;
  m.len = len;
  m.data = static_cast<const unsigned char*>(p) + (at - start);
  m.offset = offset;
  m.n = n;
  return m;
}

namespace {

// A whole copy fills its output a window at a time, each window mapped, faulted in, filled
// and let go of; the windows of all its threads bound the pages it keeps mapped.
constexpr uint64_t kCopyWindow = 4 << 20;

// What the parts of a whole copy share: whether one failed, and how many bytes they copied
// so far, which the caller's part shows as progress from `shownFrom` on.
struct CopyShared {
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> copied{0};
  uint64_t shownFrom = 0;
};

// One part of a whole copy: n bytes of the archive from the file offset `from` into `out` at
// `at`, window by window, their CRC-32 in *crc. 0, or an error number.
int copyPart(int in, off_t from, int out, off_t at, uint64_t n, uint32_t* crc, CopyShared& shared, bool shows) {
  const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  uint32_t c = 0;
  while (n > 0) {
    if (shared.failed.load(std::memory_order_relaxed)) return ECANCELED;  // another part failed: no use going on
    const size_t want = static_cast<size_t>(n < kCopyWindow ? n : kCopyWindow);
    const off_t start = at - at % page;
    const size_t len = want + static_cast<size_t>(at - start);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, out, start);
    if (p == MAP_FAILED) return errno;
    const int note = noteMap(p, len);
    unsigned char* dst = static_cast<unsigned char*>(p) + (at - start);
    int e = note < 0 ? EBUSY : 0;
    // Faulted in by one call, which fails with an error where a store into a page would
    // raise SIGBUS (no room left on the device for it).
    if (e == 0 && madvise(p, len, MADV_POPULATE_WRITE) != 0) e = errno;
    size_t got = 0;
    while (e == 0 && got < want) {
      const ssize_t r = pread(in, dst + got, want - got, from + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) e = errno;
      if (r == 0) e = ENODATA;  // the archive was cut under the run
      if (r > 0) got += static_cast<size_t>(r);
    }
    if (e == 0) c = crc32Update(c, dst, want);
    if (endMap(p, len, note) && e == 0) e = EIO;  // the output was cut under the mapping
    if (e != 0) return e;
    from += static_cast<off_t>(want);
    at += static_cast<off_t>(want);
    n -= want;
    const uint64_t copied = shared.copied.fetch_add(want, std::memory_order_relaxed) + want;
    if (shows) zsProgressAt(shared.shownFrom + copied);
  }
  *crc = c;
  return 0;
}

}  // namespace

bool ArchiveReader::holds(uint64_t n) const {
  const int64_t size = sizeIfKnown();
  return seekable_ && size >= base_ && static_cast<uint64_t>(size - base_) >= offset_ + n;
}

int ArchiveReader::copyInto(int out, uint64_t at, uint64_t n, int threads, uint32_t* crc) {
  if (n == 0 || !holds(n)) return ENODATA;
  zsProgressAt(offset_);
  catchBusErrors();
  // The blocks are taken first: a full device is an error here, not a fault in a mapping.
  if (fallocate(out, 0, static_cast<off_t>(at), static_cast<off_t>(n)) != 0) {
    const int e = errno;
    if (e != EOPNOTSUPP || ftruncate(out, static_cast<off_t>(at + n)) != 0) {
      if (ftruncate(out, static_cast<off_t>(at)) != 0) return errno;
      return e;
    }
  }
  // Parts of whole windows, one for each thread (this one included); the last may be shorter.
  const uint64_t windows = (n + kCopyWindow - 1) / kCopyWindow;
  const uint64_t wanted = static_cast<uint64_t>(std::max(threads, 1));
  const uint64_t partLen = (windows + std::min(windows, wanted) - 1) / std::min(windows, wanted) * kCopyWindow;
  const uint64_t parts = (n + partLen - 1) / partLen;
  auto lengthOf = [&](uint64_t i) { return std::min(partLen, n - i * partLen); };
  std::vector<uint32_t> crcs(parts, 0);
  std::vector<int> errors(parts, 0);
  CopyShared shared;
  shared.shownFrom = offset_;
  const off_t from = base_ + static_cast<off_t>(offset_);
  auto part = [&](uint64_t i, bool shows) {
    const uint64_t begin = i * partLen;
    errors[i] = copyPart(fd_, from + static_cast<off_t>(begin), out, static_cast<off_t>(at + begin), lengthOf(i),
                         &crcs[i], shared, shows);
    if (errors[i] != 0) shared.failed.store(true);
  };
  std::vector<std::thread> helpers;
  for (uint64_t i = 1; i < parts; i++) {
    try {
      helpers.emplace_back(part, i, false);
    } catch (const std::exception&) {
      part(i, true);  // no thread to be had: the part is copied here
    }
  }
  part(0, true);  // the progress line is drawn from this thread only
  for (std::thread& t : helpers) t.join();
  int e = 0;
  uint32_t c = 0;
  for (uint64_t i = 0; i < parts; i++) {
    if (errors[i] != 0 && (e == 0 || e == ECANCELED)) e = errors[i];
    c = static_cast<uint32_t>(crc32_combine(c, crcs[i], static_cast<z_off_t>(lengthOf(i))));
  }
  if (e == 0 && rewindTo(offset_ + n) != 0) e = errno;
  if (e != 0) {
    if (ftruncate(out, static_cast<off_t>(at)) != 0) return errno;
    return e;
  }
  *crc = c;
  return 0;
}

const unsigned char* ArchiveReader::readMapped(int64_t n, MappedPages* ahead) {
  zsProgressAt(offset_);
  unmap();
  catchBusErrors();
  MappedPages m;
  if (ahead && ahead->base && ahead->offset == offset_ && ahead->n == n) std::swap(m, *ahead);
  if (ahead) ahead->unmap();
  if (!m.base) m = mapAt(offset_, n);
  if (!m.base) return nullptr;
  if (rewindTo(offset_ + static_cast<uint64_t>(n)) != 0) {
    m.unmap();
    return nullptr;
  }
  map_ = m.base;
  mapLen_ = m.len;
  mapNote_ = m.note;
  return m.data;
}

int ArchiveReader::skip(uint64_t n) {
  zsProgressAt(offset_);
  if (backLen_ == 0 && n <= aheadLen_ - aheadPos_) {
    aheadPos_ += static_cast<size_t>(n);
    offset_ += n;
    lastLen_ = 0;
    lastEnd_ = nullptr;
    return 0;
  }
  return rewindTo(offset_ + n);
}

int64_t ArchiveReader::readAt(uint64_t offset, unsigned char* dst, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd_, dst + got, n - got, base_ + static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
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

int64_t ArchiveReader::heldFrom(const unsigned char* base, int64_t* after) const {
  *after = back_ == lastEnd_ ? static_cast<int64_t>(backLen_) : 0;
  if (!lastEnd_ || base > lastEnd_ || base < lastEnd_ - lastLen_) return -1;
  return lastEnd_ - base;
}

size_t utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || len > n) return 0;
  for (size_t i = 1; i < len; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
  if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
  return len;
}

std::string shownName(const char* name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  size_t n = strlen(name);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
      i++;
      continue;
    }
    size_t len = c >= 0x80 ? utf8Length(p + i, n - i) : 0;
    if (len > 0) {
      s.append(name + i, len);
      i += len;
      continue;
    }
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02x", c);
    s += esc;
    i++;
  }
  return s;
}

uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t n) {
  return n == 0 ? crc : crc32_gzip_refl(crc, data, n);
}

uint32_t adler32Update(uint32_t adler, const unsigned char* data, size_t n) {
  return n == 0 ? adler : isal_adler32(adler, data, n);
}
