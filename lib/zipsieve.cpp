// zipsieve.cpp - the C++ interface: the tool's walk (mode p, or recovery's walk writing to the
// same place) run on a thread of the archive's own, each entry's start, bytes and end handed
// to the caller's pull through a queue of events; the modes of a file's central directory
// are central_modes.cpp's.
//
// The walk pushes and the caller pulls. With one thread (the default) they meet at one slot:
// the walk posts an event (an entry starts, a block of its decoded bytes, its end, the walk's
// end) and waits until the caller has taken it, and a block of bytes is handed over where the
// walk decoded it (its output buffer, or the input buffer of a stored entry), never copied, so
// an archive holds the walk's own buffers and nothing more, whatever the caller's pace. With
// more, the walk copies its blocks into the queue and goes on decoding until the queue holds
// its bound. A symbolic link's start is posted only at its end, with its target.
#include "zipsieve/zipsieve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "central_modes.h"
#include "consumer.h"
#include "extract.h"
#include "records.h"
#include "report.h"
#include "run.h"
#include "times.h"
#include "zuroz.h"

namespace zipsieve {

namespace {

// The library's walks: extraction's (which ends at the first damage) and recovery's, both
// writing every entry's bytes where mode p writes them, which is the consumer.
constexpr Mode kPlainWalk = {'p', false, false, true, funcExtractLocalFile, funcDecompress};
constexpr Mode kRecoveryWalk = {'p', true, false, true, funcRecoverLocalFileData, funcRecover};

::Options toolOptions(const Options& o) {
  ::Options t;
  t.outputLimit = o.maxOutput;
  t.decoderMemLimit = o.maxDecoderMemory;
  t.quiet = true;  // error lines only: no hints on how to run the tool
  t.threads = 1;
  return t;
}

Result toResult(::Outcome o) {
  switch (o) {
    case ::Outcome::kDamaged: return Result::kDamaged;
    case ::Outcome::kPartial: return Result::kPartial;
    case ::Outcome::kCentral: return Result::kCentral;
    case ::Outcome::kSkippedMethod: return Result::kSkippedMethod;
    case ::Outcome::kEncrypted: return Result::kEncrypted;
    case ::Outcome::kWrongPassword: return Result::kWrongPassword;
    case ::Outcome::kRefusedPath: return Result::kRefusedPath;
    case ::Outcome::kNotWritten: return Result::kNotWritten;
    case ::Outcome::kCut: return Result::kCut;
    default: return Result::kIntact;
  }
}

// What the walk posts to the caller.
enum class Event { kNone, kBegin, kData, kEnd, kDone };

// Decoding ahead of the caller (threads > 1): blocks are copied in pieces of this size, and
// the walk waits while what it has posted and the caller has not taken (pieces, names and
// messages) holds as much as one block of its output. Deflated and stored data come in
// blocks of a whole output buffer, so a smaller queue would let the walk decode ahead only
// for its last part; more than one block gains nothing while one thread decodes.
constexpr size_t kAheadPiece = 1 << 20;
constexpr size_t kAheadBound = static_cast<size_t>(kBufSize);

// A link's target is its data, at most this long (PATH_MAX less its terminator), not empty
// and without a zero byte, as the tool makes links.
constexpr size_t kMaxLinkTarget = 4095;

// One event of the hand-over.
struct Posted {
  Event kind = Event::kNone;
  uint64_t entry = 0;    // the entry it belongs to, counted from 1
  EntryInfo info;        // kBegin
  Outcome outcome;       // kEnd
  const unsigned char* bytes = nullptr;  // kData: what is left of the block
  int64_t left = 0;
  std::unique_ptr<unsigned char[]> copy;  // kData: the block's own copy, when it has one
  bool pieceSized = false;  // the copy is a piece of kAheadPiece bytes
  size_t cost = 0;       // what it holds of the bound on decoding ahead
};

// What an entry's start or end costs of that bound besides its strings.
constexpr size_t kEventCost = sizeof(Posted) + 64;

size_t stringsCost(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.size() + sizeof l;
  return n;
}

}  // namespace

struct Archive::Impl final : EntryConsumer {
  explicit Impl(const Options& o)
      : options(o),
        run(o.recover ? kRecoveryWalk : kPlainWalk, toolOptions(o)),
        aheadBound(o.threads > 1 ? kAheadBound : 0) {}
  ~Impl() override { stopWalk(); }

  const Options options;
  Run run;
  Buffer in{kBufSize};
  Buffer out{kBufSize};
  std::thread walker;
  // A regular file's descriptor (the reader's) and where the archive begins in it: the
  // central directory's modes are read from it before the walk starts.
  int fileFd = -1;
  int64_t fileBase = 0;
  CentralModes modes;
  const size_t aheadBound;  // 0: each block is handed over where the walk decoded it

  std::mutex m;
  std::condition_variable cv;
  std::deque<Posted> queue;  // posted by the walk, taken by the caller from the front
  size_t queued = 0;         // the cost of what is in it
  std::vector<std::unique_ptr<unsigned char[]>> spare;  // pieces taken, for the walk's next copies
  uint64_t skipThrough = 0;  // the caller reads past the entries up to this one
  bool walkWhole = false;
  std::atomic<bool> stop{false};

  // The caller's side.
  bool inEntry = false;  // next gave an entry whose end has not been taken
  uint64_t callerEntry = 0;
  Outcome last;
  std::vector<std::string> archiveMessages;

  // The walk's side: the entry in progress and its notes, as the report keeps them.
  bool walkInEntry = false;
  uint64_t walkEntry = 0;
  Outcome notes;
  std::vector<std::string> walkArchiveMessages;
  // A link's start, held with its bytes until its end shows whether they are its target.
  bool holding = false;
  EntryInfo held;
  std::string heldBytes;

  // Lines kept of those said outside any entry (recovery through long damage says one for
  // every span it passes over); the rest are counted.
  static constexpr size_t kArchiveMessagesKept = 1000;
  size_t archiveMessagesDropped = 0;

  static void sink(void* context, FILE*, const char* text) {
    auto* self = static_cast<Impl*>(context);
    std::vector<std::string>& to = self->walkInEntry ? self->notes.messages : self->walkArchiveMessages;
    if (!self->walkInEntry && to.size() >= kArchiveMessagesKept) {
      self->archiveMessagesDropped++;
      return;
    }
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    to.push_back(std::move(line));
  }

  // Posts an event. Handed over in place, it waits until the caller has taken it; decoding
  // ahead, only until the queue has room for it (an empty queue has room for anything).
  void post(Posted p) {
    std::unique_lock lock(m);
    if (stop) return;
    p.entry = walkEntry;
    if (aheadBound == 0) {
      queue.push_back(std::move(p));
      cv.notify_all();
      cv.wait(lock, [&] { return queue.empty() || stop.load(); });
      return;
    }
    cv.wait(lock, [&] { return queue.empty() || queued + p.cost <= aheadBound || stop.load(); });
    if (stop) return;
    queued += p.cost;
    queue.push_back(std::move(p));
    cv.notify_all();
  }

  void postBegin(EntryInfo e) {
    Posted p;
    p.kind = Event::kBegin;
    p.cost = kEventCost + e.name.size() + e.storedName.size() + e.linkTarget.size();
    p.info = std::move(e);
    post(std::move(p));
  }

  // A block of the entry in progress, not posted when the caller reads past that entry.
  bool skipped() {
    std::lock_guard lock(m);
    return stop || walkEntry <= skipThrough;
  }

  void postBytes(const unsigned char* b, int64_t n) {
    while (n > 0 && !skipped()) {
      Posted p;
      p.kind = Event::kData;
      int64_t k = n;
      if (aheadBound > 0) {
        // A whole piece is one of those the caller gave back; a smaller block has a copy of
        // its own size, so that the bound counts what the queue holds.
        k = std::min<int64_t>(n, kAheadPiece);
        p.pieceSized = k == static_cast<int64_t>(kAheadPiece);
        p.copy = p.pieceSized ? sparePiece() : std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[k]);
      }
      if (p.copy) {
        memcpy(p.copy.get(), b, static_cast<size_t>(k));
        p.cost = static_cast<size_t>(k);
        p.bytes = p.copy.get();
      } else {
        k = n;  // in place (memory short for a copy: this block waits for the caller)
        p.bytes = b;
        p.cost = aheadBound;
      }
      p.left = k;
      bool inPlace = !p.copy;
      post(std::move(p));
      if (inPlace && aheadBound > 0) awaitTaken();
      b += k;
      n -= k;
    }
  }

  // A piece of kAheadPiece bytes, taken back from the caller's side where one is there (the
  // pages stay touched), else new; empty when memory is short.
  std::unique_ptr<unsigned char[]> sparePiece() {
    {
      std::lock_guard lock(m);
      if (!spare.empty()) {
        std::unique_ptr<unsigned char[]> piece = std::move(spare.back());
        spare.pop_back();
        return piece;
      }
    }
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kAheadPiece]);
  }

  // The walk waits until the caller has taken everything posted.
  void awaitTaken() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return queue.empty() || stop.load(); });
  }

  // The held link's start, its target given when `target`, and the bytes held with it.
  void releaseHeld(bool target) {
    holding = false;
    if (target) held.linkTarget = heldBytes;
    postBegin(std::move(held));
    if (!heldBytes.empty()) {
      Posted p;
      p.kind = Event::kData;
      p.copy.reset(new (std::nothrow) unsigned char[heldBytes.size()]);
      if (p.copy) {
        memcpy(p.copy.get(), heldBytes.data(), heldBytes.size());
        p.bytes = p.copy.get();
        p.left = static_cast<int64_t>(heldBytes.size());
        p.cost = heldBytes.size();
        if (!skipped()) post(std::move(p));
      }
    }
    heldBytes.clear();
  }

  EntryInfo infoOf(const ::Entry& entry, const char* name) const {
    const LFileHdr& hdr = entry.hdr;
    EntryInfo e;
    e.storedName = entry.stored;
    e.name = name;
    e.offset = entry.headerAt;
    e.compressedSize = hdr.compSize;
    e.size = hdr.uncompSize;
    e.crc32 = hdr.crc32;
    e.method = hdr.method;
    e.flags = hdr.flags;
    e.encrypted = (hdr.flags & kFlagEncrypted) != 0;
    e.streamed = funcIsStreamed(hdr);
    e.directory = !e.name.empty() && e.name.back() == '/';
    struct timespec ts;
    if (funcEntryTime(hdr, entry.extraBytes(), entry.extraBytes() ? hdr.extraLen : 0, &ts)) {
      e.hasTime = true;
      e.mtime = ts.tv_sec;
    }
    e.mode = modes.modeOf(entry.headerAt, entry.stored);
    return e;
  }

  void begin(Run&, const ::Entry& entry, const char* name) override {
    if (walkInEntry) finishEntry(nullptr);
    EntryInfo e = infoOf(entry, name);
    walkInEntry = true;
    walkEntry++;
    notes = Outcome{};
    if (S_ISLNK(e.mode) && !e.directory) {
      holding = true;
      held = std::move(e);
      heldBytes.clear();
      return;
    }
    postBegin(std::move(e));
  }

  int data(Run& r, const unsigned char* p, int64_t n) override {
    // The output limit counts every decoded byte, read by the caller or skipped.
    if (n > 0) r.outputTotal += static_cast<uint64_t>(n);
    if (n <= 0 || !walkInEntry) return kStatusOk;
    if (holding) {
      if (heldBytes.size() + static_cast<uint64_t>(n) <= kMaxLinkTarget) {
        heldBytes.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        return kStatusOk;
      }
      releaseHeld(false);  // too long for a target
    }
    postBytes(p, n);
    return kStatusOk;
  }

  void end(Run&, const ::Entry& entry) override {
    if (walkInEntry) finishEntry(&entry);
  }

  // The entry's outcome settled as the report settles it, handed to the caller (nullptr: the
  // walk left it without ending it).
  void finishEntry(const ::Entry* entry) {
    ::Outcome o = ::Outcome::kDamaged;
    if (entry) {
      o = funcSettledOutcome(*entry, &notes.reason);
      notes.tallied = entry->tallied;
      notes.crc32 = entry->crc;
      notes.size = entry->size;
    }
    notes.result = toResult(o);
    notes.word = funcOutcomeWord(o);
    // A target is one only when its bytes came out whole (an entry recovered through the
    // central directory was proved by its CRC-32 as well).
    if (holding) {
      const bool whole = o == ::Outcome::kIntact || o == ::Outcome::kCentral;
      releaseHeld(whole && !heldBytes.empty() && !memchr(heldBytes.data(), 0, heldBytes.size()));
    }
    walkInEntry = false;
    Posted p;
    p.kind = Event::kEnd;
    p.cost = kEventCost + notes.word.size() + notes.reason.size() + stringsCost(notes.messages);
    p.outcome = std::move(notes);
    post(std::move(p));
  }

  void walk() {
    zsSetSink(&Impl::sink, this);
    bool whole = false;
    try {
      if (fileFd >= 0) modes.build(fileFd, fileBase, stop);
    } catch (const std::exception&) {  // no room for the modes: the entries go without them
      modes = CentralModes();
    }
    try {
      whole = run.mode.walk(run);
      if (run.mode.recover) funcSayRecovered(run);
    } catch (const std::exception&) {  // memory ran out: the walk ends there
      walkArchiveMessages.push_back("alloc error");
    }
    // An entry the walk left without ending it (the archive ended inside its header's data).
    if (walkInEntry) finishEntry(nullptr);
    zsSetSink(nullptr, nullptr);
    if (archiveMessagesDropped) {
      char line[48];
      snprintf(line, sizeof line, "(%zu more lines)", archiveMessagesDropped);
      walkArchiveMessages.push_back(line);
    }
    std::unique_lock lock(m);
    walkWhole = whole;
    Posted done;
    done.kind = Event::kDone;
    queue.push_back(std::move(done));
    cv.notify_all();
  }

  void stopWalk() {
    if (!walker.joinable()) return;
    {
      std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
    }
    walker.join();
  }

  // The caller waits for the walk's next event; the walk's end stays in the queue.
  Posted& await(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return !queue.empty(); });
    return queue.front();
  }

  void take(std::unique_lock<std::mutex>&) {
    Posted& p = queue.front();
    queued -= p.cost;
    if (p.copy && p.pieceSized && spare.size() < kAheadBound / kAheadPiece) spare.push_back(std::move(p.copy));
    queue.pop_front();
    cv.notify_all();
  }

  void takeEnd(std::unique_lock<std::mutex>& lock) {
    last = std::move(queue.front().outcome);
    inEntry = false;
    take(lock);
  }

  // Reads past the rest of the entry in progress: its bytes dropped, its end taken.
  void skipRest(std::unique_lock<std::mutex>& lock) {
    skipThrough = callerEntry;
    for (;;) {
      Posted& p = await(lock);
      if (p.kind == Event::kEnd) {
        takeEnd(lock);
        break;
      }
      if (p.kind != Event::kData) break;  // the walk never posts anything else inside an entry
      take(lock);
    }
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;

namespace {

std::unique_ptr<Archive::Impl> makeImpl(const Options& options, Error* err) {
  auto impl = std::unique_ptr<Archive::Impl>(new (std::nothrow) Archive::Impl(options));
  if (!impl || !impl->in.data() || !impl->out.data()) {
    if (err) *err = {Status::kNoMemory, "alloc error"};
    return nullptr;
  }
  Run& run = impl->run;
  run.gcInFileData = impl->in.data();
  run.gcOutFileData = impl->out.data();
  run.consumer = impl.get();
  // No terminal is asked: the password is the caller's, or there is none.
  run.passwordAsked = true;
  run.hasPassword = options.hasPassword;
  run.password = options.password;
  run.fin.stopWhen(&impl->stop);
  return impl;
}

}  // namespace

// A friend's door into the private constructor.
struct ArchiveMaker {
  static std::unique_ptr<Archive> start(std::unique_ptr<Archive::Impl> impl, Error* err) {
    Archive::Impl* i = impl.get();
    try {
      i->walker = std::thread([i] { i->walk(); });
    } catch (const std::system_error& e) {
      if (err) *err = {Status::kNoMemory, std::string("Cannot start the walk: ") + e.what()};
      return nullptr;
    }
    if (err) *err = {};
    return std::unique_ptr<Archive>(new Archive(std::move(impl)));
  }
};

namespace {

// A descriptor of the archive's own, closed with it.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// A descriptor of a regular file is read as the tool reads an archive file: recovery goes
// back, through the central directory at the walk's end, for the entries the walk lost (they
// come after every other entry, named as recovered through the central directory). Anything
// else (a pipe, a socket, a terminal) is read as a stream, front to back, once. A file's
// central directory also gives the entries' modes, read before the walk starts.
bool openDescriptor(Archive::Impl& impl, int fd) {
  ArchiveReader& reader = impl.run.fin;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    impl.fileFd = fd;
    impl.fileBase = lseek(fd, 0, SEEK_CUR);
    if (impl.fileBase < 0) impl.fileFd = -1;
    return reader.adopt(fd);
  }
  auto owned = std::make_shared<OwnedFd>(fd);
  return reader.openSource([owned](unsigned char* dst, int64_t n) -> int64_t {
    for (;;) {
      ssize_t r = ::read(owned->fd, dst, static_cast<size_t>(n));
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  });
}

}  // namespace

std::unique_ptr<Archive> Archive::openPath(const std::string& path, const Options& options, Error* err) {
  auto impl = makeImpl(options, err);
  if (!impl) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = {Status::kOpenFailed, std::string("Cannot open the archive: ") + strerror(errno) + "[" + path + "]"};
    return nullptr;
  }
  if (!openDescriptor(*impl, fd)) {
    if (err) *err = {Status::kNoMemory, "alloc error"};
    return nullptr;
  }
  return ArchiveMaker::start(std::move(impl), err);
}

std::unique_ptr<Archive> Archive::openFd(int fd, const Options& options, Error* err) {
  if (fd < 0) {
    if (err) *err = {Status::kBadArgument, "Cannot open the archive: a negative descriptor"};
    return nullptr;
  }
  auto impl = makeImpl(options, err);
  if (!impl) return nullptr;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    if (err) *err = {Status::kOpenFailed, std::string("Cannot open the archive: ") + strerror(errno)};
    return nullptr;
  }
  if (!openDescriptor(*impl, own)) {
    if (err) *err = {Status::kNoMemory, "alloc error"};
    return nullptr;
  }
  return ArchiveMaker::start(std::move(impl), err);
}

std::unique_ptr<Archive> Archive::openReader(ReadFunction read, const Options& options, Error* err) {
  if (!read) {
    if (err) *err = {Status::kBadArgument, "Cannot open the archive: no read function"};
    return nullptr;
  }
  auto impl = makeImpl(options, err);
  if (!impl) return nullptr;
  // A read function may give fewer bytes than asked; the reader takes what comes as a pipe's
  // read does. Anything below 0 is a failed read.
  auto source = [fn = std::move(read)](unsigned char* dst, int64_t n) -> int64_t {
    std::ptrdiff_t r = fn(dst, static_cast<size_t>(n));
    if (r < 0) return -1;
    return r > n ? n : r;
  };
  if (!impl->run.fin.openSource(std::move(source))) {
    if (err) *err = {Status::kNoMemory, "alloc error"};
    return nullptr;
  }
  return ArchiveMaker::start(std::move(impl), err);
}

Error Archive::next(EntryInfo* entry) {
  Impl& i = *impl_;
  std::unique_lock lock(i.m);
  if (i.inEntry) i.skipRest(lock);
  Posted& p = i.await(lock);
  if (p.kind == Event::kDone) {
    i.archiveMessages = i.walkArchiveMessages;
    return {Status::kEnd, ""};
  }
  if (p.kind != Event::kBegin) return {Status::kNoEntry, "the walk is out of step"};
  if (entry) *entry = std::move(p.info);
  i.inEntry = true;
  i.callerEntry = p.entry;
  i.take(lock);
  return {};
}

Error Archive::read(void* buf, size_t n, size_t* got) {
  Impl& i = *impl_;
  if (got) *got = 0;
  if (!buf || !got) return {Status::kBadArgument, "no buffer"};
  std::unique_lock lock(i.m);
  if (!i.inEntry) return {Status::kNoEntry, "no entry in progress"};
  if (n == 0) return {};
  Posted& p = i.await(lock);
  if (p.kind == Event::kData) {
    size_t k = static_cast<uint64_t>(p.left) < n ? static_cast<size_t>(p.left) : n;
    memcpy(buf, p.bytes, k);
    p.bytes += k;
    p.left -= static_cast<int64_t>(k);
    if (p.left == 0) i.take(lock);
    *got = k;
    return {};
  }
  if (p.kind == Event::kEnd) i.takeEnd(lock);
  return {};
}

Error Archive::skip() {
  Impl& i = *impl_;
  std::unique_lock lock(i.m);
  if (!i.inEntry) return {Status::kNoEntry, "no entry in progress"};
  i.skipRest(lock);
  return {};
}

const Outcome& Archive::outcome() const { return impl_->last; }

bool Archive::whole() const {
  std::lock_guard lock(impl_->m);
  return !impl_->queue.empty() && impl_->queue.front().kind == Event::kDone && impl_->walkWhole;
}

std::vector<std::string> Archive::messages() const {
  std::lock_guard lock(impl_->m);
  return impl_->archiveMessages;
}

const char* version() { return ZIPSIEVE_LIB_VERSION; }

}  // namespace zipsieve
