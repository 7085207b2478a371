// parallel.cpp - the pool of threads that decodes entries ahead of the walk, and the walk's
// side of it: which entries may go ahead, their commit in walk order, and the take-back.
//
// An entry goes ahead only where a run on one thread would make its file without a word:
// deflate data whose end and CRC-32 are known (from the local header, or from a signed
// descriptor found after the data), a name of its own in a directory that exists and has no
// link on its way, a header that said nothing. The pool then does what the fast path does
// (ISA-L into a file of the entry's own, held against the CRC-32 and the sizes) and gives the
// files their names in walk order. A directory entry goes ahead by having its directory made
// at once. Everything else is the walk's, as before, once the entries ahead of it are
// settled.
#include "parallel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "entrydata.h"
#include "extract.h"
#include "outtree.h"
#include "times.h"

namespace {

// Entries ahead of the walk at most: one signal slot each (slot 0 is the walk's own).
constexpr size_t kMaxAhead = kTempSlots - 1;
// Compressed bytes held for the entries ahead at most (one entry may hold them all), and the
// largest output an entry that goes ahead may have (larger ones are the walk's, with the
// writer thread beside it: one thread alone would write them no faster).
constexpr uint64_t kAheadBytes = 16 << 20;
constexpr uint64_t kAheadEntryMax = 64 << 20;
// A pool thread's output block.
constexpr size_t kJobBlock = 1 << 18;

// What the walk's counters were when an entry went ahead: what a take-back returns to.
struct WalkMark {
  uint64_t failed;
  bool lastZip64;
};

// One entry ahead of the walk.
struct Job {
  uint64_t recordAt = 0;  // where its local header begins
  std::string name;
  std::string leaf;     // its name inside its directory
  int dirFd = -1;       // its directory's own descriptor
  bool unnamed = false;  // its file is made without a name (O_TMPFILE), and takes one by a link
  int fd = -1;           // that file, open until it has its name (closing it would end it)
  char tmp[32] = {};     // else its temporary file's name in the directory
  int slot = 0;         // its signal slot
  std::unique_ptr<unsigned char[]> data;  // its compressed data
  bool stored = false;  // its data is its output
  uint64_t compSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool timed = false;
  struct timespec mtime = {};
  WalkMark mark = {};
  // A directory entry: its directory was made when it went ahead (and those above it that
  // were missing), to be removed if it is taken back.
  bool isDir = false;
  MadeDirs made;
  // The pool's side, under the pool's lock: done once a thread has finished with it (or it
  // was dropped unstarted); ok when its file is written whole and waits for its name (or has
  // it: named).
  bool done = false;
  bool ok = false;
  bool named = false;

  ~Job() {
    if (fd >= 0) close(fd);
    if (dirFd >= 0) close(dirFd);
  }
};

int writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The entry's file, made without a name where the file system can (then nothing needs to be
// removed if the run is cut short, and making it does not hold up the names being given in
// the same directory), else under its temporary name.
int makeFile(Job& j) {
  if (j.unnamed) {
    int fd = openat(j.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    j.unnamed = false;
  }
  outArmTemp(j.slot, j.dirFd, j.tmp, j.name.c_str());
  int fd = openat(j.dirFd, j.tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) outDisarmTemp(j.slot);
  return fd;
}

// Removes the entry's file before it has its name.
void dropFile(Job& j) {
  if (j.fd >= 0) close(j.fd);
  j.fd = -1;
  if (j.unnamed) return;
  unlinkat(j.dirFd, j.tmp, 0);
  outDisarmTemp(j.slot);
}

// Decodes the entry into its file; true when the output proved to be the entry's (and the
// file waits for its name). On false nothing of it is left.
bool decodeJob(Job& j, unsigned char* out) {
  std::unique_ptr<Decoder> dec = j.stored ? nullptr : makeFastDeflateDecoder();
  if (!j.stored && !dec) return false;
  int fd = makeFile(j);
  if (fd < 0) return false;
  j.fd = fd;
  Tally t;
  DecodeIo io;
  io.next_in = j.data.get();
  io.avail_in = j.compSize;
  bool ok = false;
  if (j.stored) {
    t.add(j.data.get(), static_cast<int64_t>(j.compSize));
    ok = t.crc == j.crc && writeAll(fd, j.data.get(), j.compSize) == 0;
  }
  while (!j.stored) {
    io.next_out = out;
    io.avail_out = static_cast<size_t>(std::min<uint64_t>(kJobBlock, j.size + 1 - t.size));
    size_t room = io.avail_out;
    size_t inBefore = io.avail_in;
    DecodeResult r = dec->decode(io);
    int64_t produced = static_cast<int64_t>(room - io.avail_out);
    if (r == DecodeResult::kOk && produced == 0 && io.avail_in == inBefore) break;  // no way on
    t.add(out, produced);
    if (r == DecodeResult::kError || t.size > j.size) break;
    if (produced > 0 && writeAll(fd, out, static_cast<size_t>(produced)) != 0) break;
    if (r == DecodeResult::kEnd) {
      ok = io.avail_in == 0 && t.size == j.size && t.crc == j.crc;
      break;
    }
    if (io.avail_in == 0 && io.avail_out != 0) break;  // the data ended before the deflate stream
  }
  if (ok && j.timed) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, j.mtime};
    futimens(fd, times);
  }
  // A named file is closed here: a failed close is a failed write. An unnamed one stays open
  // until the walk gives it its name.
  if (ok && !j.unnamed) {
    j.fd = -1;
    if (close(fd) != 0) ok = false;
  }
  if (!ok) dropFile(j);
  return ok;
}

// Links an unnamed file to `leaf`: through its descriptor where the process may (AT_EMPTY_PATH
// takes a capability), else through its /proc/self/fd link.
std::atomic<bool> gLinkByEmptyPath{true};

int linkFile(int fd, int dirFd, const char* leaf) {
  if (gLinkByEmptyPath.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dirFd, leaf, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    gLinkByEmptyPath.store(false, std::memory_order_relaxed);
  }
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, dirFd, leaf, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives the entry's file its name: 0 or an error number (nothing is left of the file then).
// An unnamed file is linked to it, or where the name is taken (a file or a link to be
// replaced), linked to its temporary name and renamed over it.
int nameFile(Job& j) {
  int e = 0;
  if (!j.unnamed) {
    e = renameat(j.dirFd, j.tmp, j.dirFd, j.leaf.c_str()) == 0 ? 0 : errno;
    if (e != 0) unlinkat(j.dirFd, j.tmp, 0);
    outDisarmTemp(j.slot);
    return e;
  }
  e = linkFile(j.fd, j.dirFd, j.leaf.c_str());
  if (e == EEXIST) {
    outArmTemp(j.slot, j.dirFd, j.tmp, j.name.c_str());
    e = linkFile(j.fd, j.dirFd, j.tmp);
    if (e == 0 && renameat(j.dirFd, j.tmp, j.dirFd, j.leaf.c_str()) != 0) {
      e = errno;
      unlinkat(j.dirFd, j.tmp, 0);
    }
    outDisarmTemp(j.slot);
  }
  if (close(j.fd) != 0 && e == 0) e = EIO;
  j.fd = -1;
  return e;
}

}  // namespace

// The threads decode the entries in the order the walk handed them over, and give their files
// their names in walk order: whichever thread finishes the first entry not yet named names it
// and every one after it that is done, and the naming stops for good at an entry that failed
// (the walk takes it and every later one back).
class EntryPool {
 public:
  EntryPool(unsigned threads, int64_t archiveSize) : threads_(threads), archiveSize_(archiveSize) {}
  ~EntryPool() {
    {
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : pool_) t.join();
  }
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  // The threads, started by the first entry that goes ahead; false when none can be had.
  bool start() {
    if (!pool_.empty()) return true;
    try {
      for (unsigned i = 0; i < threads_; i++) pool_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      if (pool_.empty()) return false;
    }
    return true;
  }

  bool busy() const { return !ahead_.empty(); }
  // The archive's size when the run began: an entry whose data runs past it is the walk's.
  int64_t archiveSize() const { return archiveSize_; }
  // Whether a file made without a name can be given one: by its /proc/self/fd link.
  bool linksByFd() const { return linksByFd_; }
  bool hasRoom(uint64_t compSize) const {
    return ahead_.size() < kMaxAhead && (ahead_.empty() || held_ + compSize <= kAheadBytes);
  }
  int freeSlot() const {
    for (int s = 1; s < kTempSlots; s++)
      if (!slotUsed_[s]) return s;
    return 0;
  }

  void submit(std::unique_ptr<Job> j) {
    slotUsed_[j->slot] = true;
    held_ += j->compSize;
    Job* p = j.get();
    ahead_.push_back(std::move(j));
    bool wake;
    {
      std::lock_guard<std::mutex> hold(m_);
      queue_.push_back(p);
      toName_.push_back(p);
      wake = idle_ > 0;
    }
    if (wake) work_.notify_one();  // a busy thread takes it when it is done: no call to the system
  }

  // The first entry ahead once it is settled (named, or failed), waiting for it when `wait`;
  // else nullptr while it is not.
  Job* head(bool wait) {
    if (ahead_.empty()) return nullptr;
    Job* j = ahead_.front().get();
    std::unique_lock<std::mutex> hold(m_);
    auto settled = [j] { return j->named || (j->done && !j->ok); };
    if (wait && !settled()) {
      walkWaits_ = true;
      done_.wait(hold, settled);
      walkWaits_ = false;
    }
    return settled() ? j : nullptr;
  }

  // A directory entry whose directory the walk made: settled as it goes ahead.
  void submitMade(std::unique_ptr<Job> j) {
    j->done = j->ok = j->named = true;
    ahead_.push_back(std::move(j));
  }

  void popHead() {
    Job& j = *ahead_.front();
    slotUsed_[j.slot] = false;
    held_ -= j.compSize;
    ahead_.pop_front();
  }

  // Takes back every entry ahead, the first of which failed: unstarted ones are dropped, the
  // others waited for, and their files removed (none of them has a name). The first one's
  // mark and header offset are returned.
  WalkMark takeBackAll(DirCache& dirs, uint64_t* recordAt) {
    std::unique_lock<std::mutex> hold(m_);
    for (Job* j : queue_) j->done = true;
    queue_.clear();
    walkWaits_ = true;
    done_.wait(hold, [this] {
      for (const auto& j : ahead_)
        if (!j->done) return false;
      return !naming_;
    });
    walkWaits_ = false;
    toName_.clear();
    stopNaming_ = false;
    hold.unlock();
    WalkMark mark = ahead_.front()->mark;
    *recordAt = ahead_.front()->recordAt;
    // The last first: a directory made ahead is empty again once the files after it are gone.
    while (!ahead_.empty()) {
      Job& j = *ahead_.back();
      if (j.isDir) outRemoveMadeDirs(dirs, j.name.c_str(), j.made);
      else if (j.ok) dropFile(j);
      slotUsed_[j.slot] = false;
      held_ -= j.compSize;
      ahead_.pop_back();
    }
    return mark;
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "zipsieve-entry");
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kJobBlock]);
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
      idle_++;
      work_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      idle_--;
      if (stop_) return;
      Job* j = queue_.front();
      queue_.pop_front();
      hold.unlock();
      bool ok = out && decodeJob(*j, out.get());
      j->data.reset();
      hold.lock();
      j->ok = ok;
      j->done = true;
      nameInOrder(hold);
      if (walkWaits_) done_.notify_all();
    }
  }

  // Names the files of the entries done, in walk order, from the first not yet named; one
  // thread at a time, the lock let go while it names.
  void nameInOrder(std::unique_lock<std::mutex>& hold) {
    if (naming_) return;  // the thread at it names this one too, in its turn
    naming_ = true;
    while (!stopNaming_ && !toName_.empty() && toName_.front()->done) {
      Job* j = toName_.front();
      if (!j->ok) {
        stopNaming_ = true;
        break;
      }
      toName_.pop_front();
      hold.unlock();
      int e = nameFile(*j);
      hold.lock();
      if (e == 0) {
        j->named = true;
      } else {
        j->ok = false;
        stopNaming_ = true;
      }
    }
    naming_ = false;
  }

  const unsigned threads_;
  const int64_t archiveSize_;
  const bool linksByFd_ = access("/proc/self/fd", X_OK) == 0;
  std::vector<std::thread> pool_;
  // The walk's side: the entries ahead in walk order, their compressed bytes, their slots.
  std::deque<std::unique_ptr<Job>> ahead_;
  uint64_t held_ = 0;
  bool slotUsed_[kTempSlots] = {};
  // Shared with the threads, under m_.
  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;   // to be decoded
  std::deque<Job*> toName_;  // to be named, in walk order
  bool naming_ = false;
  bool stopNaming_ = false;
  unsigned idle_ = 0;        // threads waiting for an entry
  bool walkWaits_ = false;   // the walk waits for an entry to settle
  bool stop_ = false;
};

void EntryPoolDeleter::operator()(EntryPool* p) const { delete p; }

namespace {

// Commits the first entry ahead once it is settled (waiting for it when `wait`): true when
// its file has its name (or its directory was made). False when it is not settled yet, or
// when it failed (*walkedBack): every entry ahead is taken back, the walk's counters and
// words are put back to where that entry went ahead, and the archive stands at its header.
bool commitHead(Run& run, bool wait, bool* walkedBack) {
  *walkedBack = false;
  Job* j = run.pool->head(wait);
  if (!j) return false;
  if (!j->named) {
    uint64_t at = 0;
    WalkMark mark = run.pool->takeBackAll(run.dirs, &at);
    run.failed = mark.failed;
    run.lastZip64 = mark.lastZip64;
    zsDropHeld();
    zsHold(false);
    run.walkedBackTo = static_cast<int64_t>(at);
    if (run.fin.rewindTo(at) != 0) {
      // The walk cannot go on from a place it cannot find again: its next read fails.
      ZS_ERR("[%s,%d]]rewind file error\n");
      run.failed++;
      run.fin.close();
    }
    *walkedBack = true;
    return false;
  }
  // A stored entry's progress line: one chunk, after the two bytes of the synthetic header.
  if (j->stored) funcSayStoredChunk(run, j->name.c_str(), static_cast<int64_t>(j->compSize) + kSyntheticLen,
                                    static_cast<int64_t>(j->compSize));
  if (j->isDir && j->timed) run.dirs.noteTime(j->name.c_str(), j->mtime);
  run.meta.noteEntry(j->recordAt, j->name.c_str());
  run.outputTotal += j->size;
  run.pool->popHead();
  return true;
}

// Commits the entries ahead that are done, in order; true when the walk was put back.
bool commitDone(Run& run) {
  bool walkedBack = false;
  while (commitHead(run, false, &walkedBack)) {
  }
  return walkedBack;
}

// The descriptor the run's cache keeps for the entry's directory, or a negative number when
// it is missing (the walk makes it) or is no directory.
int dirOf(Run& run, const char* name) {
  const char* slash = strrchr(name, '/');
  size_t dirLen = slash ? static_cast<size_t>(slash - name) : 0;
  return outOpenDir(run.dirs, name, dirLen, false);
}

// Where an entry's data ends and what it must decode to: from the local header, or for a
// streamed entry from the first signed descriptor in the bytes read ahead that gives the
// length of what lies before it as the compressed size. Such a find is only a guess (the
// data may hold those bytes too): the pool holds the decoded data against it, and where it
// does not agree the walk decodes the entry itself, as it would have anyway.
struct Extent {
  uint64_t compSize;
  uint64_t size;
  uint32_t crc;
  int64_t descriptorLen = 0;  // the descriptor after the data, read past with it
};

bool findDescriptor(Run& run, bool zip64, Extent* x) {
  DescriptorLayout d(zip64);
  size_t avail = 0;
  const unsigned char* p = run.fin.peek(ArchiveReader::kPeekMax, &avail);
  if (!p) return false;
  const size_t len = static_cast<size_t>(d.signedLen());
  for (size_t i = 1; i + len <= avail; i++) {
    const void* q = memchr(p + i, 'P', avail - len + 1 - i);
    if (!q) break;
    i = static_cast<size_t>(static_cast<const unsigned char*>(q) - p);
    if (getLe32(p + i) != kSigDataDescriptor || d.size(p + i + 8) != i) continue;
    *x = {i, d.size(p + i + 8 + d.sizeLen), getLe32(p + i + 4), d.signedLen()};
    return x->size <= kAheadEntryMax && x->compSize <= kAheadBytes;
  }
  return false;
}

// Whether the entry may go ahead of the walk, and where its data ends.
bool mayGoAhead(Run& run, const LFileHdr& hdr, const char* name, Extent* x) {
  if (static_cast<int64_t>(run.recordAt) <= run.walkedBackTo) return false;
  const bool stored = hdr.method == kMethodStored;
  const bool streamed = funcIsStreamed(hdr);
  // Stored data says nothing of its end: a streamed stored entry is the walk's.
  if (hdr.method != kMethodDeflate && !(stored && !streamed)) return false;
  // A sized entry with a descriptor is held against the descriptor's CRC-32: the walk's.
  if (!streamed && (hdr.flags & kFlagDescriptor)) return false;
  if (funcEntryKind(hdr, name) != (streamed ? EntryKind::kStreamed : EntryKind::kData)) return false;
  if (strlen(name) > kNameLimit || funcPassedOver(run, name)) return false;
  if (outPathHasLink(run.dirs, name) || dirOf(run, name) < 0) return false;
  if (streamed) return findDescriptor(run, hdr.zip64, x);
  if (hdr.uncompSize > kAheadEntryMax || hdr.compSize > kAheadBytes || hdr.compSize == 0) return false;
  if (stored && hdr.compSize != hdr.uncompSize) return false;  // the walk says what is over or short
  if (run.fin.offset() + hdr.compSize > static_cast<uint64_t>(run.pool->archiveSize())) return false;
  *x = {hdr.compSize, hdr.uncompSize, hdr.crc32};
  return true;
}

// A streamed directory entry (Python's zipfile on a pipe writes them) has no data, then the
// signed descriptor of nothing, which the walk's search for a stored entry's end takes at once
// when a record follows it: its length, or 0 where the walk must look itself.
int64_t emptyDescriptorLen(Run& run, const LFileHdr& hdr) {
  if (!funcIsStreamed(hdr) || hdr.method != kMethodStored) return 0;
  DescriptorLayout d(hdr.zip64);
  const size_t len = static_cast<size_t>(d.signedLen());
  size_t avail = 0;
  const unsigned char* b = run.fin.peek(len + 2, &avail);
  if (!b || avail < len + 2 || getLe32(b) != kSigDataDescriptor || getLe32(b + 4) != 0) return 0;
  if (d.size(b + 8) != 0 || d.size(b + 8 + d.sizeLen) != 0 || b[len] != 'P' || b[len + 1] != 'K') return 0;
  return d.signedLen();
}

// A directory entry without data goes ahead too: the walk makes its directory at once (the
// entries after it go ahead into it), and removes what it made if the entry is taken back.
// Where making it fails, nothing of the attempt is left and the walk makes it itself.
bool makeDirAhead(Run& run, const LFileHdr& hdr, const char* name, Job* j) {
  if (static_cast<int64_t>(run.recordAt) <= run.walkedBackTo) return false;
  const int64_t descriptor = emptyDescriptorLen(run, hdr);
  if (descriptor == 0 && ((hdr.flags & kFlagDescriptor) || hdr.compSize != 0)) return false;
  if (funcEntryKind(hdr, name) != EntryKind::kDirectory || strlen(name) != hdr.nameLen) return false;
  if (funcPassedOver(run, name) || outPathHasLink(run.dirs, name)) return false;
  outNoteMissingDirs(run.dirs, name, &j->made);
  if (outOpenDir(run.dirs, name, hdr.nameLen, true) < 0) {
    outRemoveMadeDirs(run.dirs, name, j->made);
    return false;
  }
  unsigned char skip[24];
  if (descriptor > 0 && run.fin.read(skip, descriptor) != descriptor) {
    outRemoveMadeDirs(run.dirs, name, j->made);
    return false;  // not after a peek that saw it; the walk would say what went wrong
  }
  return true;
}

// What every entry ahead keeps of the walk: where its header is, its name and time, the
// counters to go back to; and from now on the walk's words wait.
void noteWalk(Run& run, const LFileHdr& hdr, const char* name, const Block& extra, Job& j) {
  j.recordAt = run.recordAt;
  j.name = name;
  j.timed = funcEntryTime(hdr, reinterpret_cast<const unsigned char*>(extra.get()), hdr.extraLen, &j.mtime);
  j.mark = {run.failed, run.lastZip64};
  zsHold(true);
}

// What became of a local header offered to the pool.
enum class Ahead {
  kTaken,     // its data was read past and the pool decodes it
  kSerial,    // the walk extracts it itself, once the entries ahead of it are settled
  kWalkBack,  // an entry ahead failed: the archive stands at that entry's header again
};

// Offers the entry whose local header was just read (its data next in the archive), when
// `quiet`: reading the header said nothing.
Ahead runAhead(Run& run, const LFileHdr& hdr, const char* name, const Block& extra, bool quiet) {
  EntryPool& pool = *run.pool;
  if (commitDone(run)) return Ahead::kWalkBack;
  if (!quiet) return Ahead::kSerial;
  const size_t nameLen = strlen(name);
  if (nameLen > 0 && name[nameLen - 1] == '/') {
    if (!pool.hasRoom(0)) return Ahead::kSerial;
    auto j = std::make_unique<Job>();
    if (!makeDirAhead(run, hdr, name, j.get())) return Ahead::kSerial;
    j->isDir = true;
    noteWalk(run, hdr, name, extra, *j);
    pool.submitMade(std::move(j));
    return Ahead::kTaken;
  }
  Extent x{};
  if (!mayGoAhead(run, hdr, name, &x)) return Ahead::kSerial;
  bool walkedBack = false;
  while (!pool.hasRoom(x.compSize) && commitHead(run, true, &walkedBack)) {
  }
  if (walkedBack) return Ahead::kWalkBack;
  if (!pool.start()) return Ahead::kSerial;
  auto j = std::make_unique<Job>();
  int dirFd = dirOf(run, name);
  j->dirFd = dirFd < 0 ? -1 : fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  j->data.reset(new (std::nothrow) unsigned char[x.compSize]);
  if (j->dirFd < 0 || !j->data) return Ahead::kSerial;
  uint64_t dataStart = run.fin.offset();
  unsigned char descriptor[24];
  int64_t got = run.fin.read(j->data.get(), static_cast<int64_t>(x.compSize));
  if (got == static_cast<int64_t>(x.compSize) && x.descriptorLen > 0) got += run.fin.read(descriptor, x.descriptorLen);
  if (got != static_cast<int64_t>(x.compSize) + x.descriptorLen) {
    // The file shrank under the run, or a read failed: the walk reads the data again itself.
    if (run.fin.rewindTo(dataStart) != 0) {
      ZS_ERR("[%s,%d]]rewind file error\n");
      run.failed++;
      run.fin.close();
    }
    return Ahead::kSerial;
  }
  noteWalk(run, hdr, name, extra, *j);
  const char* slash = strrchr(name, '/');
  j->leaf = slash ? slash + 1 : name;
  snprintf(j->tmp, sizeof j->tmp, ".zipsieve-%d-%u", run.dirs.pid(), run.dirs.nextTemp());
  j->slot = pool.freeSlot();
  j->unnamed = pool.linksByFd();
  j->stored = hdr.method == kMethodStored;
  j->compSize = x.compSize;
  j->size = x.size;
  j->crc = x.crc;
  pool.submit(std::move(j));
  return Ahead::kTaken;
}

}  // namespace

int funcReadEntryAhead(Run& run) {
  if (!run.pool) return funcReadLocalFileData(run);
  LFileHdr hdr;
  Block name;
  Block extra;
  uint64_t said = zsSaidCount();
  int status = funcReadLFileHdr(run, hdr, name, extra);
  if (status) return status;
  Ahead a = runAhead(run, hdr, name.get(), extra, zsSaidCount() == said);
  if (a != Ahead::kSerial || !funcSettleEntries(run)) return kStatusOk;
  return funcExtractLocalFile(run, hdr, name.get(), extra);
}

bool funcSettleEntries(Run& run) {
  if (!run.pool) return true;
  bool walkedBack = false;
  while (commitHead(run, true, &walkedBack)) {
  }
  if (walkedBack) return false;
  zsHold(false);
  return true;
}

void funcOfferPool(Run& run) {
  const Options& o = run.opt;
  if (run.mode.flag != 'd' || o.threads < 2 || !o.fastInflate || o.noOverwrite || o.outputLimit != UINT64_MAX) return;
  int64_t size = run.fin.sizeIfKnown();
  if (size < 0) return;
  run.pool.reset(new (std::nothrow) EntryPool(o.threads, size));
}
