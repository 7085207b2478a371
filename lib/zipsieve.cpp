// zipsieve.cpp - the C++ interface: the tool's walk (mode p, or recovery's walk writing to the
// same place) run on a thread of the archive's own, each entry's start, bytes and end handed
// to the caller's pull through a hand-over of one event at a time.
//
// The walk pushes and the caller pulls, so the two meet at one slot: the walk posts an event
// (an entry starts, a block of its decoded bytes, its end, the walk's end) and waits until the
// caller has taken it. A block of bytes is handed over where the walk decoded it (its output
// buffer, or the input buffer of a stored entry), never copied on the way, so an archive holds
// the walk's own buffers and nothing more, whatever the caller's pace.
#include "zipsieve/zipsieve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

// What the walk posts in the slot.
enum class Event { kNone, kBegin, kData, kEnd, kDone };

}  // namespace

struct Archive::Impl final : EntryConsumer {
  explicit Impl(const Options& o) : options(o), run(o.recover ? kRecoveryWalk : kPlainWalk, toolOptions(o)) {}
  ~Impl() override { stopWalk(); }

  const Options options;
  Run run;
  Buffer in{kBufSize};
  Buffer out{kBufSize};
  std::thread walker;

  std::mutex m;
  std::condition_variable cv;
  Event event = Event::kNone;  // posted by the walk, taken by the caller
  EntryInfo posted;            // the entry a kBegin event starts
  const unsigned char* bytes = nullptr;  // a kData event's block, what is left of it
  int64_t left = 0;
  Outcome ended;               // a kEnd event's outcome
  bool skipping = false;       // the caller reads past the entry in progress
  bool walkWhole = false;
  std::atomic<bool> stop{false};

  // The caller's side.
  bool inEntry = false;  // next gave an entry whose end has not been taken
  Outcome last;
  std::vector<std::string> archiveMessages;

  // The walk's side: the entry in progress and its notes, as the report keeps them.
  bool walkInEntry = false;
  Outcome notes;
  std::vector<std::string> walkArchiveMessages;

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

  // Posts an event and waits until the caller has taken it (or gives the walk up).
  void post(std::unique_lock<std::mutex>& lock, Event e) {
    event = e;
    cv.notify_all();
    cv.wait(lock, [&] { return event == Event::kNone || stop.load(); });
  }

  void begin(Run&, const ::Entry& entry, const char* name) override {
    if (walkInEntry) finishEntry(nullptr);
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
    walkInEntry = true;
    notes = Outcome{};
    std::unique_lock lock(m);
    if (stop) return;
    posted = std::move(e);
    post(lock, Event::kBegin);
  }

  int data(Run& r, const unsigned char* p, int64_t n) override {
    // The output limit counts every decoded byte, read by the caller or skipped.
    if (n > 0) r.outputTotal += static_cast<uint64_t>(n);
    std::unique_lock lock(m);
    if (stop || skipping || n <= 0 || !walkInEntry) return kStatusOk;
    bytes = p;
    left = n;
    post(lock, Event::kData);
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
      o = entry->outcome != ::Outcome::kNone ? entry->outcome : entry->failed ? ::Outcome::kDamaged : ::Outcome::kIntact;
      notes.reason = o == ::Outcome::kDamaged && entry->reason.empty() && entry->failed ? "see the messages" : entry->reason;
      notes.tallied = entry->tallied;
      notes.crc32 = entry->crc;
      notes.size = entry->size;
    }
    notes.result = toResult(o);
    notes.word = funcOutcomeWord(o);
    walkInEntry = false;
    std::unique_lock lock(m);
    if (stop) return;
    ended = std::move(notes);
    post(lock, Event::kEnd);
  }

  void walk() {
    zsSetSink(&Impl::sink, this);
    bool whole = false;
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
    event = Event::kDone;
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

  // The caller waits for the walk's next event.
  Event await(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return event != Event::kNone; });
    return event;
  }

  void take(std::unique_lock<std::mutex>&) {
    event = Event::kNone;
    cv.notify_all();
  }

  // Reads past the rest of the entry in progress: its bytes dropped, its end taken.
  void skipRest(std::unique_lock<std::mutex>& lock) {
    skipping = true;
    for (;;) {
      Event e = await(lock);
      if (e == Event::kEnd) {
        last = std::move(ended);
        inEntry = false;
        take(lock);
        break;
      }
      if (e != Event::kData) break;  // the walk never posts anything else inside an entry
      take(lock);
    }
    skipping = false;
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
// else (a pipe, a socket, a terminal) is read as a stream, front to back, once.
bool openDescriptor(ArchiveReader& reader, int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return reader.adopt(fd);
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
  if (!openDescriptor(impl->run.fin, fd)) {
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
  if (!openDescriptor(impl->run.fin, own)) {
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
  Event e = i.await(lock);
  if (e == Event::kDone) {
    i.archiveMessages = i.walkArchiveMessages;
    return {Status::kEnd, ""};
  }
  if (e != Event::kBegin) return {Status::kNoEntry, "the walk is out of step"};
  if (entry) *entry = std::move(i.posted);
  i.inEntry = true;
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
  Event e = i.await(lock);
  if (e == Event::kData) {
    size_t k = static_cast<uint64_t>(i.left) < n ? static_cast<size_t>(i.left) : n;
    memcpy(buf, i.bytes, k);
    i.bytes += k;
    i.left -= static_cast<int64_t>(k);
    if (i.left == 0) i.take(lock);
    *got = k;
    return {};
  }
  if (e == Event::kEnd) {
    i.last = std::move(i.ended);
    i.inEntry = false;
    i.take(lock);
  }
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
  return impl_->event == Event::kDone && impl_->walkWhole;
}

std::vector<std::string> Archive::messages() const {
  std::lock_guard lock(impl_->m);
  return impl_->archiveMessages;
}

const char* version() { return ZIPSIEVE_LIB_VERSION; }

}  // namespace zipsieve
