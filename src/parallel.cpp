// parallel.cpp - the pool of threads that decodes entries ahead of the walk, and the walk's
// side of it: which entries may go ahead, their commit in walk order, and the take-back.
//
// An entry goes ahead only where a run on one thread would make its file without a word (a
// stored one: with its progress lines): deflated or stored data whose end and CRC-32 are
// known (from the local header, or from a signed descriptor found after the data), a name of
// its own in a directory that exists and has no link on its way, a header that said nothing.
// The pool then does what the fast path does (ISA-L into a file of the entry's own, held
// against the CRC-32 and the sizes) and gives the files their names in walk order, or at
// once where no entry before could take the same name. A directory entry goes ahead by
// having its directory made at once. Everything else is the walk's, as before, once the
// entries ahead of it are settled.
#include "parallel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "decoder.h"
#include "entrydata.h"
#include "extract.h"
#include "outtree.h"
#include "times.h"

namespace {

// Entries ahead of the walk at most: one signal slot each (slot 0 is the walk's own), and two
// descriptors (its file, and its directory's where it is the only one there).
constexpr size_t kMaxAhead = kTempSlots - 1;
constexpr size_t kSpareJobs = 64;
// Compressed bytes held for the entries ahead at most (one entry may hold them all), and the
// largest data and output an entry that goes ahead may have (larger ones are the walk's, with
// the writer thread beside it: one thread alone would write them no faster).
constexpr uint64_t kAheadBytes = 16 << 20;
// Threads at work in one directory at most while entries of another wait among the first
// ones queued.
constexpr unsigned kPerDir = 2;
constexpr size_t kPerDirLook = 64;
constexpr uint64_t kAheadEntryMax = 64 << 20;
// Data of this size or more is not held: the pool thread reads it from the archive itself,
// in blocks, while the walk moves on past it.
constexpr uint64_t kReadsSelf = 1 << 20;
// Testing decodes an entry of less output than this on the walk's thread: handing it to a
// pool thread costs the walk about what decoding it does (ISA-L: a few KiB a microsecond).
constexpr uint64_t kDecodedByWalk = 32 << 10;
// A pool thread's output block, and its block of data read from the archive.
constexpr size_t kJobBlock = 1 << 18;
constexpr size_t kJobIn = 1 << 20;
// Jobs kept for the next entries with the memory of their data, when it is at most this.
constexpr size_t kSpareRoom = 64 << 10;
// How long a pool thread out of work watches for the next entry before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(50);

// What the walk's counters were when an entry went ahead: what a take-back returns to.
struct WalkMark {
  uint64_t failed;
  uint64_t skipped;  // recovery's spans passed over between the entries ahead
  bool lastZip64;
  uint64_t held;     // the walk's words held so far: those before come before the entry
  // The local headers counted, the entry's own among them, and how far the count reached: a
  // header the walk went past ahead of the entry is met again, and counted, after it.
  uint64_t localHeaders;
  uint64_t countedTo;
};

// A directory's own descriptor, shared by the entries ahead that go into it (the run's cache
// of descriptors may close its own meanwhile).
struct DirHandle {
  explicit DirHandle(int d) : fd(d) {}
  ~DirHandle() { close(fd); }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  const int fd;
};

// One entry ahead of the walk.
struct Job {
  Entry entry;            // the walk's entry, ended when it is committed
  uint64_t recordAt = 0;  // where its local header begins
  std::string name;
  std::string leaf;     // its name inside its directory
  std::shared_ptr<DirHandle> dir;
  int dirFd = -1;       // that directory's descriptor
  bool unnamed = false;  // its file is made without a name (O_TMPFILE), and takes one by a link
  bool noFile = false;   // testing: its data is decoded and checked, nothing is written
  int fd = -1;           // that file, open until it has its name (closing it unnamed would end it)
  char tmp[32] = {};     // else its temporary file's name in the directory, once it has one
  unsigned tempNo = 0;   // the number in that name
  int pid = 0;
  int slot = 0;         // its signal slot
  std::unique_ptr<unsigned char[]> data;  // its compressed data, when the walk read it
  size_t dataRoom = 0;                    // what that memory holds
  bool readsSelf = false;  // else the pool thread reads it from the archive, from dataAt
  uint64_t dataAt = 0;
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
  // Named, or done and failed: set under the lock once the pool's side is done with it, so
  // that the walk may look at it (and at everything written before) without the lock, and
  // take the job back for a later entry.
  std::atomic<bool> settled{false};
  void settle() { settled.store(named || (done && !ok), std::memory_order_release); }
  // Its file may take its name as soon as it is whole, before the entries before it are named:
  // none of them not yet committed has a name that could be the same one (even in a directory
  // that ignores case). It did (early), where the name was free.
  bool mayNameEarly = false;
  bool early = false;
  uint64_t nameKey = 0;  // its name with ASCII letters in one case, hashed
  bool wideName = false;  // a byte of its name is not ASCII

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (fd >= 0) close(fd);
  }

  // The memory its data holds while it is ahead.
  uint64_t held() const { return readsSelf ? 0 : compSize; }

  // Room for n bytes of data, keeping the memory it has where that is enough.
  bool holdData(size_t n) {
    if (n > dataRoom) {
      data.reset(new (std::nothrow) unsigned char[n]);
      dataRoom = data ? n : 0;
    }
    return data != nullptr;
  }

  // Ready for the next entry, with the memory of its data and names (a few KiB at most).
  void clear() {
    if (fd >= 0) close(fd);
    fd = -1;
    dir.reset();
    dirFd = -1;
    name.clear();
    leaf.clear();
    if (dataRoom > kSpareRoom) {
      data.reset();
      dataRoom = 0;
    }
    entry = Entry();
    recordAt = dataAt = compSize = size = 0;
    crc = tempNo = 0;
    pid = 0;
    unnamed = noFile = readsSelf = stored = timed = isDir = done = ok = named = mayNameEarly = early = wideName = false;
    settled.store(false, std::memory_order_relaxed);
    nameKey = 0;
    tmp[0] = '\0';
    slot = 0;
    mtime = {};
    mark = {};
    made = {};
  }
};

// The entry's file, made without a name where the file system can (then nothing needs to be
// removed if the run is cut short, and making it does not hold up the names being given in
// the same directory), else under its temporary name.
// The entry's temporary name, given on first use.
const char* tempName(Job& j) {
  if (!j.tmp[0]) snprintf(j.tmp, sizeof j.tmp, ".zipsieve-%d-%u", j.pid, j.tempNo);
  return j.tmp;
}

int makeFile(Job& j) {
  if (j.unnamed) {
    int fd = openat(j.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    j.unnamed = false;
  }
  outArmTemp(j.slot, j.dirFd, tempName(j), j.name.c_str());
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

// An entry's data as a pool thread takes it: from the job's memory in one piece, or from the
// archive in blocks of the thread's own.
class JobData {
 public:
  JobData(const Job& j, const ArchiveReader& archive, unsigned char* block)
      : j_(j), archive_(archive), block_(block) {}

  // The next piece of the data, or nullptr at its end, or where the archive gives less.
  const unsigned char* next(size_t* n) {
    const uint64_t left = j_.compSize - taken_;
    *n = 0;
    if (left == 0) return nullptr;
    if (!j_.readsSelf) {
      taken_ = j_.compSize;
      *n = static_cast<size_t>(left);
      return j_.data.get();
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kJobIn));
    if (!block_ || archive_.readAt(j_.dataAt + taken_, block_, want) != static_cast<int64_t>(want)) return nullptr;
    taken_ += want;
    *n = want;
    return block_;
  }
  // Whether all of it was taken.
  bool whole() const { return taken_ == j_.compSize; }

 private:
  const Job& j_;
  const ArchiveReader& archive_;
  unsigned char* const block_;
  uint64_t taken_ = 0;
};

// Stored data: written as it is, and summed.
bool copyStored(const Job& j, int fd, JobData& data) {
  Tally t;
  size_t n = 0;
  while (const unsigned char* p = data.next(&n)) {
    t.add(p, static_cast<int64_t>(n));
    if (fd >= 0 && outWriteAll(fd, p, n) != 0) return false;
  }
  return data.whole() && t.crc == j.crc;
}

// Deflated data: decoded in blocks of `out`, each written as it comes; true when the stream
// ends with the data, and the output has the entry's size and CRC-32.
bool inflateJob(const Job& j, int fd, JobData& data, unsigned char* out) {
  std::unique_ptr<Decoder> dec = makeFastDeflateDecoder();
  if (!dec) return false;
  Tally t;
  DecodeIo io;
  for (;;) {
    if (io.avail_in == 0 && !data.whole()) {
      io.next_in = data.next(&io.avail_in);
      if (!io.next_in) return false;
    }
    io.next_out = out;
    io.avail_out = static_cast<size_t>(std::min<uint64_t>(kJobBlock, j.size + 1 - t.size));
    const size_t room = io.avail_out;
    const size_t inBefore = io.avail_in;
    DecodeResult r = dec->decode(io);
    const int64_t produced = static_cast<int64_t>(room - io.avail_out);
    if (r == DecodeResult::kOk && produced == 0 && io.avail_in == inBefore) return false;  // no way on
    t.add(out, produced);
    if (r == DecodeResult::kError || t.size > j.size) return false;
    if (produced > 0 && fd >= 0 && outWriteAll(fd, out, static_cast<size_t>(produced)) != 0) return false;
    if (r == DecodeResult::kEnd) return io.avail_in == 0 && data.whole() && t.size == j.size && t.crc == j.crc;
    // The data ended before the deflate stream did.
    if (io.avail_in == 0 && io.avail_out != 0 && data.whole()) return false;
  }
}

// Decodes the entry into its file; true when the output proved to be the entry's (and the
// file waits for its name). On false nothing of it is left. Testing's entry has no file: its
// output is only held against the CRC-32 and sizes.
bool decodeJob(Job& j, const ArchiveReader& archive, unsigned char* in, unsigned char* out) {
  if (j.noFile) {
    JobData data(j, archive, in);
    return j.stored ? copyStored(j, -1, data) : inflateJob(j, -1, data, out);
  }
  int fd = makeFile(j);
  if (fd < 0) return false;
  j.fd = fd;
  JobData data(j, archive, in);
  bool ok = j.stored ? copyStored(j, fd, data) : inflateJob(j, fd, data, out);
  if (ok && j.timed) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, j.mtime};
    futimens(fd, times);
  }
  // A named file is closed here: a failed close is a failed write. An unnamed one stays open
  // until the walk commits it.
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

// An unnamed file's descriptor, once the file has its name (or is gone). It is closed on the
// pool's thread, not by the walk as it commits the entry: on an archive of small files the
// walk has no time to spare, and only local file systems make unnamed files, where a close
// reports nothing that the writes did not.
void closeNamed(Job& j) {
  if (j.fd >= 0) close(j.fd);
  j.fd = -1;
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
    outArmTemp(j.slot, j.dirFd, tempName(j), j.name.c_str());
    e = linkFile(j.fd, j.dirFd, j.tmp);
    if (e == 0 && renameat(j.dirFd, j.tmp, j.dirFd, j.leaf.c_str()) != 0) {
      e = errno;
      unlinkat(j.dirFd, j.tmp, 0);
    }
    outDisarmTemp(j.slot);
  }
  closeNamed(j);
  return e;
}

// Entries ahead at most, where each holds up to two descriptors and the run keeps a few dozen
// of its own: within the limit on open files.
// Signal slots for the entries ahead, the lowest taken first.
std::vector<int> allSlots() {
  std::vector<int> slots;
  for (int s = kTempSlots - 1; s >= 1; s--) slots.push_back(s);
  return slots;
}

// None where the limit leaves no room beside the directories kept: the walk takes them all.
size_t aheadForDescriptors() {
  const size_t spare = outSpareDescriptors();
  const size_t dirs = outDirsKept(spare);
  return std::min(kMaxAhead, spare > dirs ? (spare - dirs) / 2 : 0);
}

}  // namespace

// The threads decode the entries in the order the walk handed them over, and give their files
// their names in walk order: whichever thread finishes the first entry not yet named names it
// and every one after it that is done, and the naming stops for good at an entry that failed
// (the walk takes it and every later one back).
class EntryPool {
 public:
  EntryPool(unsigned threads, const ArchiveReader& archive, int64_t archiveSize)
      : threads_(threads), archive_(archive), archiveSize_(archiveSize), maxAhead_(aheadForDescriptors()) {}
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

  // A thread for the entry about to go ahead: one more is started while every thread there is
  // busy or has an entry waiting for it, up to the count asked for, so that an archive of a few
  // entries starts no more threads than it can use; false when none can be had.
  bool start() {
    if (pool_.size() < threads_) {
      bool spare;
      {
        std::lock_guard<std::mutex> hold(m_);
        spare = pool_.size() > busy_ + queue_.size();
      }
      if (!spare) {
        try {
          pool_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
        }
      }
    }
    return !pool_.empty();
  }

  bool busy() const { return !ahead_.empty(); }
  // The archive's size when the run began: an entry whose data runs past it is the walk's.
  int64_t archiveSize() const { return archiveSize_; }
  // Whether a file made without a name can be given one: by its /proc/self/fd link.
  bool linksByFd() const { return linksByFd_; }
  bool hasRoom(uint64_t compSize) const {
    return ahead_.size() < maxAhead_ && (ahead_.empty() || held_ + compSize <= kAheadBytes);
  }
  // A signal slot no entry ahead holds (there is one for each).
  int freeSlot() const { return freeSlots_.back(); }

  // A job for the next entry: one of those the last entries left, or a new one.
  std::unique_ptr<Job> newJob() {
    if (spare_.empty()) return std::make_unique<Job>();
    std::unique_ptr<Job> j = std::move(spare_.back());
    spare_.pop_back();
    return j;
  }

  // The descriptor of the directory part of `name` (dirLen bytes) for an entry ahead, shared
  // with the entry before it where that went into the same directory; `fd` is the run's own.
  std::shared_ptr<DirHandle> dirFor(const char* name, size_t dirLen, int fd) {
    if (!lastDir_ || lastDirPath_.compare(0, std::string::npos, name, dirLen) != 0) {
      int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) return nullptr;
      lastDir_ = std::make_shared<DirHandle>(own);
      lastDirPath_.assign(name, dirLen);
    }
    return lastDir_;
  }
  // The directories may have changed under their names (the walk made or removed some).
  void forgetDir() { lastDir_.reset(); }

  // Notes the name of an entry about to go ahead among those not yet committed, and whether
  // its file may take it early: where the file is unnamed, and no name before it could be the
  // same, as bytes, in ASCII case, or in a Unicode folding (any name that is not ASCII).
  void noteName(Job& j) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : j.name) {
      j.wideName |= c >= 0x80;
      h = (h ^ static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c)) * 1099511628211ull;
    }
    j.nameKey = h;
    j.mayNameEarly = j.unnamed && !j.wideName && wideNames_ == 0 && pendingNames_.count(h) == 0;
    pendingNames_.insert(h);
    wideNames_ += j.wideName;
  }

  void submit(std::unique_ptr<Job> j) {
    freeSlots_.pop_back();
    held_ += j->held();
    Job* p = j.get();
    ahead_.push_back(std::move(j));
    bool wake;
    {
      std::lock_guard<std::mutex> hold(m_);
      queue_.push_back({p, p->dirFd});
      queued_.store(queue_.size(), std::memory_order_relaxed);
      toName_.push_back(p);
      // A thread that watches the queue takes it, else a sleeping one is woken: a busy one
      // takes it when it is done.
      wake = idle_ > 0 && queue_.size() > watching_;
    }
    if (wake) work_.notify_one();
  }

  // The first entry ahead once it is settled (named, or failed), waiting for it when `wait`;
  // else nullptr while it is not.
  Job* head(bool wait) {
    if (ahead_.empty()) return nullptr;
    Job* j = ahead_.front().get();
    auto settled = [j] { return j->settled.load(std::memory_order_acquire); };
    if (settled()) return j;
    if (!wait) return nullptr;
    std::unique_lock<std::mutex> hold(m_);
    walkWaits_ = true;
    done_.wait(hold, settled);
    walkWaits_ = false;
    return j;
  }

  // A directory entry whose directory the walk made: settled as it goes ahead.
  void submitMade(std::unique_ptr<Job> j) { submitDecoded(std::move(j), true); }
  // An entry the walk decoded itself, settled (proved, or failed) as it goes ahead: committed
  // in its turn, or taken back with every later one when it is the first.
  void submitDecoded(std::unique_ptr<Job> j, bool ok) {
    j->done = true;
    j->ok = j->named = ok;
    j->settle();
    held_ += j->held();
    ahead_.push_back(std::move(j));
  }

  void popHead() {
    release(std::move(ahead_.front()));
    ahead_.pop_front();
  }

  // Takes back every entry ahead, the first of which failed: unstarted ones are dropped, the
  // others waited for, and their files removed (none of them has a name). The first one's
  // mark and header offset are returned.
  WalkMark takeBackAll(DirCache& dirs, uint64_t* recordAt) {
    std::unique_lock<std::mutex> hold(m_);
    for (const Queued& q : queue_) q.job->done = true;
    queue_.clear();
    queued_.store(0, std::memory_order_relaxed);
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
      if (j.noFile) {
        // nothing was made
      } else if (j.isDir) {
        outRemoveMadeDirs(dirs, j.name.c_str(), j.made);
      } else if (j.early) {
        unlinkat(j.dirFd, j.leaf.c_str(), 0);
        outDisarmTemp(j.slot);
        dropFile(j);
      } else if (j.ok) {
        dropFile(j);
      }
      release(std::move(ahead_.back()));
      ahead_.pop_back();
    }
    forgetDir();
    return mark;
  }

 private:
  // An entry's slot and memory go back to the walk; the job is kept for a later entry.
  void release(std::unique_ptr<Job> j) {
    if (j->slot > 0) freeSlots_.push_back(j->slot);
    held_ -= j->held();
    if (auto it = pendingNames_.find(j->nameKey); !j->isDir && it != pendingNames_.end()) {
      pendingNames_.erase(it);
      wideNames_ -= j->wideName;
    }
    if (spare_.size() >= kSpareJobs) return;
    j->clear();
    spare_.push_back(std::move(j));
  }

  // Waits for an entry to decode, under the lock: false when the pool stops. The walk hands
  // over an entry every few microseconds on an archive of small files, and waking a sleeping
  // thread costs the walk more than that, so a thread out of work first watches the queue a
  // while, as long as no other thread does.
  bool awaitEntry(std::unique_lock<std::mutex>& hold) {
    if (queue_.empty() && watching_ == 0 && !stop_) {
      watching_++;
      hold.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; i++)
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      hold.lock();
      watching_--;
    }
    idle_++;
    work_.wait(hold, [this] { return stop_ || !queue_.empty(); });
    idle_--;
    return !stop_;
  }

  // Among the first entries queued, the first whose directory has fewer than kPerDir threads
  // at work in it, else the first: an archive lists a directory's files one after the other,
  // and threads giving names in one directory take its lock in turn, where in different ones
  // they run side by side. The walk still commits in its order.
  Job* takeNext() {
    auto pick = queue_.begin();
    size_t looked = 0;
    for (auto it = queue_.begin(); it != queue_.end() && looked < kPerDirLook; ++it, ++looked) {
      if (inDir(it->dirFd) < kPerDir) {
        pick = it;
        break;
      }
    }
    Job* j = pick->job;
    queue_.erase(pick);
    for (auto& [fd, n] : dirsAtWork_) {
      if (fd == j->dirFd) {
        n++;
        return j;
      }
    }
    dirsAtWork_.emplace_back(j->dirFd, 1);
    return j;
  }
  unsigned inDir(int dirFd) const {
    if (dirFd < 0) return 0;  // testing: no file, no directory
    for (const auto& [fd, n] : dirsAtWork_)
      if (fd == dirFd) return n;
    return 0;
  }
  void leaveDir(int dirFd) {
    for (auto it = dirsAtWork_.begin(); it != dirsAtWork_.end(); ++it) {
      if (it->first == dirFd && --it->second == 0) {
        dirsAtWork_.erase(it);
        return;
      }
    }
  }

  void work() {
    pthread_setname_np(pthread_self(), "zipsieve-entry");
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kJobBlock]);
    std::unique_ptr<unsigned char[]> in;  // made for the first entry whose data it reads
    std::unique_lock<std::mutex> hold(m_);
    while (awaitEntry(hold)) {
      Job* j = takeNext();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      busy_++;
      hold.unlock();
      if (j->readsSelf && !in) in.reset(new (std::nothrow) unsigned char[kJobIn]);
      bool ok = out && decodeJob(*j, archive_, in.get(), out.get());
      // A name no entry before this one can take is given now (where it is taken, in turn).
      bool early = ok && j->mayNameEarly && j->unnamed && linkFile(j->fd, j->dirFd, j->leaf.c_str()) == 0;
      if (early) {
        outArmTemp(j->slot, j->dirFd, j->leaf.c_str(), nullptr);
        closeNamed(*j);
      }
      hold.lock();
      if (early) j->early = j->named = true;
      if (ok && j->noFile) j->named = true;  // nothing to name
      j->ok = ok;
      j->done = true;
      busy_--;
      leaveDir(j->dirFd);
      // A failed entry is the walk's once it is done: it takes every entry from there back.
      // A sound one is settled as it leaves the names' queue, the last this side touches it.
      if (!ok) j->settle();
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
      if (j->early || j->noFile) {
        toName_.pop_front();
        j->settle();
        continue;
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
      j->settle();
    }
    naming_ = false;
  }

  const unsigned threads_;
  const ArchiveReader& archive_;
  const int64_t archiveSize_;
  const bool linksByFd_ = access("/proc/self/fd", X_OK) == 0;
  std::vector<std::thread> pool_;
  // The walk's side: the entries ahead in walk order, their compressed bytes, their slots,
  // jobs to use again, the directory the last entry went into.
  std::deque<std::unique_ptr<Job>> ahead_;
  uint64_t held_ = 0;
  std::vector<int> freeSlots_ = allSlots();
  std::vector<std::unique_ptr<Job>> spare_;
  const size_t maxAhead_;
  // The names of the files ahead (their keys), and how many of them are not ASCII.
  std::unordered_multiset<uint64_t> pendingNames_;
  size_t wideNames_ = 0;
  std::shared_ptr<DirHandle> lastDir_;
  std::string lastDirPath_;
  // Shared with the threads, under m_.
  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable done_;
  // To be decoded, each with its directory at hand (looking into the job would cost a cache
  // miss each, under the lock).
  struct Queued {
    Job* job;
    int dirFd;
  };
  std::deque<Queued> queue_;
  std::deque<Job*> toName_;  // to be named, in walk order
  bool naming_ = false;
  bool stopNaming_ = false;
  unsigned idle_ = 0;        // threads asleep until an entry comes
  unsigned busy_ = 0;        // threads decoding an entry
  std::vector<std::pair<int, unsigned>> dirsAtWork_;  // their directories, with how many in each
  unsigned watching_ = 0;    // threads watching the queue before they sleep
  std::atomic<size_t> queued_{0};  // the queue's length, for them to watch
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
    run.skipped = mark.skipped;
    run.localHeaders = mark.localHeaders;
    run.countedTo = mark.countedTo;
    run.lastZip64 = mark.lastZip64;
    zsDropHeldFrom(mark.held);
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
  // What the walk said before the entry went ahead (recovery's spans passed over), then the
  // entry's own words: a stored entry's progress lines, a chunk of the input buffer each, as
  // the walk reads them (the first after the two bytes of the synthetic header).
  zsSayHeldBefore(j->mark.held);
  const int64_t compSize = static_cast<int64_t>(j->compSize);
  for (int64_t consumed = 0; j->stored && run.mode.writes && consumed < compSize + kSyntheticLen;) {
    const int64_t length = funcChunkLength(consumed, compSize);
    funcSayStoredChunk(run, j->name.c_str(), consumed + length, consumed == 0 ? length - kSyntheticLen : length);
    consumed += length;
  }
  if (j->early) outDisarmTemp(j->slot);
  // The pool made and named its file, or the walk its directory: the entry ends as any other.
  // Testing made nothing. Recovery counts it intact, with what its output came to.
  if (!j->noFile) (j->isDir ? j->entry.dirMade : j->entry.fileMade) = true;
  if (!j->isDir) j->entry.tally(j->crc, j->size);
  if (run.mode.recover) {
    j->entry.counted = Counted::kIntact;
    funcEndRecoveredEntry(run, j->entry);
  } else {
    funcEndEntry(run, j->entry);
  }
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
// *dirFd: the run's descriptor of its directory (testing writes nothing and needs none).
bool mayGoAhead(Run& run, const Entry& entry, Extent* x, int* dirFd) {
  const LFileHdr& hdr = entry.hdr;
  const char* name = entry.nm();
  if (static_cast<int64_t>(entry.headerAt) <= run.walkedBackTo) return false;
  const bool stored = hdr.method == kMethodStored;
  const bool streamed = funcIsStreamed(hdr);
  // Stored data says nothing of its end: a streamed stored entry is the walk's.
  if (hdr.method != kMethodDeflate && !(stored && !streamed)) return false;
  // A sized entry with a descriptor is held against the descriptor's CRC-32: the walk's.
  if (!streamed && (hdr.flags & kFlagDescriptor)) return false;
  if (funcEntryKind(hdr, name) != (streamed ? EntryKind::kStreamed : EntryKind::kData)) return false;
  if (strlen(name) > kNameLimit || funcPassedOver(run, name)) return false;
  if (run.mode.writes && (outPathHasLink(run.dirs, name) || (*dirFd = dirOf(run, name)) < 0)) return false;
  if (streamed) return findDescriptor(run, hdr.zip64, x);
  if (hdr.uncompSize > kAheadEntryMax || hdr.compSize > kAheadEntryMax || hdr.compSize == 0) return false;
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
bool makeDirAhead(Run& run, const Entry& entry, Job* j) {
  const LFileHdr& hdr = entry.hdr;
  const char* name = entry.nm();
  if (static_cast<int64_t>(entry.headerAt) <= run.walkedBackTo) return false;
  const int64_t descriptor = emptyDescriptorLen(run, hdr);
  if (descriptor == 0 && ((hdr.flags & kFlagDescriptor) || hdr.compSize != 0)) return false;
  if (funcEntryKind(hdr, name) != EntryKind::kDirectory || strlen(name) != hdr.nameLen) return false;
  if (funcPassedOver(run, name)) return false;
  if (run.mode.writes) {
    if (outPathHasLink(run.dirs, name)) return false;
    outNoteMissingDirs(run.dirs, name, &j->made);
    if (outOpenDir(run.dirs, name, hdr.nameLen, true) < 0) {
      outRemoveMadeDirs(run.dirs, name, j->made);
      return false;
    }
  }
  unsigned char skip[24];
  if (descriptor > 0 && run.fin.read(skip, descriptor) != descriptor) {
    if (run.mode.writes) outRemoveMadeDirs(run.dirs, name, j->made);
    return false;  // not after a peek that saw it; the walk would say what went wrong
  }
  return true;
}

// What every entry ahead keeps of the walk: where its header is, its name and time, the
// counters to go back to; and from now on the walk's words wait.
void noteWalk(Run& run, const Entry& entry, Job& j) {
  j.recordAt = entry.headerAt;
  j.name = entry.nm();
  j.timed = run.mode.writes && funcEntryTime(entry.hdr, entry.extraBytes(), entry.hdr.extraLen, &j.mtime, &run.dosTimes);
  zsHold(true);
  j.mark = {run.failed, run.skipped, run.lastZip64, zsHeldMark(), run.localHeaders, run.countedTo};
}

// What became of a local header offered to the pool.
enum class Ahead {
  kTaken,     // its data was read past and the pool decodes it
  kSerial,    // the walk extracts it itself, once the entries ahead of it are settled
  kWalkBack,  // an entry ahead failed: the archive stands at that entry's header again
};

// The walk reads the entry's data itself after all, from where it begins.
Ahead walkReadsData(Run& run, uint64_t dataStart);

// Offers the entry whose local header was just read (its data next in the archive), when
// `quiet`: reading the header said nothing.
// An entry that goes ahead is the pool's from then on: it ends when it is committed.
Ahead runAhead(Run& run, Entry& entry, bool quiet) {
  const LFileHdr& hdr = entry.hdr;
  const char* name = entry.nm();
  EntryPool& pool = *run.pool;
  if (commitDone(run)) return Ahead::kWalkBack;
  if (!quiet) return Ahead::kSerial;
  const size_t nameLen = strlen(name);
  if (nameLen > 0 && name[nameLen - 1] == '/') {
    if (!pool.hasRoom(0)) return Ahead::kSerial;
    auto j = pool.newJob();
    if (!makeDirAhead(run, entry, j.get())) return Ahead::kSerial;
    pool.forgetDir();
    j->isDir = true;
    j->noFile = !run.mode.writes;
    noteWalk(run, entry, *j);
    j->entry = std::move(entry);
    pool.submitMade(std::move(j));
    return Ahead::kTaken;
  }
  Extent x{};
  int dirFd = -1;
  if (!mayGoAhead(run, entry, &x, &dirFd)) {
    pool.forgetDir();
    return Ahead::kSerial;
  }
  // Large sized data stays in the archive, for the pool thread to read.
  const bool readsSelf = x.compSize >= kReadsSelf && x.descriptorLen == 0;
  bool walkedBack = false;
  while (!pool.hasRoom(readsSelf ? 0 : x.compSize) && commitHead(run, true, &walkedBack)) {
  }
  if (walkedBack) return Ahead::kWalkBack;
  // Testing a small entry costs less than handing it to a thread: the walk decodes it itself,
  // as it would alone, and it takes its turn among the entries ahead without waiting for them.
  const bool decodesHere = !run.mode.writes && x.size < kDecodedByWalk && !readsSelf;
  if (!decodesHere && !pool.start()) return Ahead::kSerial;
  const char* slash = strrchr(name, '/');
  auto j = pool.newJob();
  if (run.mode.writes) {
    j->dir = pool.dirFor(name, slash ? static_cast<size_t>(slash - name) : 0, dirFd);
    if (!j->dir) return Ahead::kSerial;
    j->dirFd = j->dir->fd;
  }
  const uint64_t dataStart = run.fin.offset();
  if (!readsSelf && !j->holdData(x.compSize)) return Ahead::kSerial;
  if (readsSelf) {
    if (run.fin.skip(x.compSize) != 0) return Ahead::kSerial;
    j->readsSelf = true;
    j->dataAt = dataStart;
  } else {
    unsigned char descriptor[24];
    int64_t got = run.fin.read(j->data.get(), static_cast<int64_t>(x.compSize));
    if (got == static_cast<int64_t>(x.compSize) && x.descriptorLen > 0) got += run.fin.read(descriptor, x.descriptorLen);
    if (got != static_cast<int64_t>(x.compSize) + x.descriptorLen) {
      // The file shrank under the run, or a read failed: the walk reads the data again itself.
      return walkReadsData(run, dataStart);
    }
  }
  // Recovery reads on after a sized entry only from a record (or a descriptor) that begins
  // where its data ends; elsewhere it looks for one, as the walk does for itself.
  if (run.mode.recover && x.descriptorLen == 0 && funcPlausibleHere(run, false) != 1 && !funcDescriptorHere(run))
    return walkReadsData(run, dataStart);
  noteWalk(run, entry, *j);
  j->leaf = slash ? slash + 1 : name;
  j->tempNo = run.dirs.nextTemp();
  j->pid = run.dirs.pid();
  j->slot = pool.freeSlot();
  j->noFile = !run.mode.writes;
  j->unnamed = !j->noFile && pool.linksByFd();
  pool.noteName(*j);
  j->stored = hdr.method == kMethodStored;
  j->compSize = x.compSize;
  j->size = x.size;
  j->crc = x.crc;
  j->entry = std::move(entry);
  if (decodesHere) {
    const bool ok = decodeJob(*j, run.fin, nullptr, run.gcOutFileData);
    pool.submitDecoded(std::move(j), ok);
  } else {
    pool.submit(std::move(j));
  }
  return Ahead::kTaken;
}

Ahead walkReadsData(Run& run, uint64_t dataStart) {
  if (run.fin.rewindTo(dataStart) != 0) {
    ZS_ERR("[%s,%d]]rewind file error\n");
    run.failed++;
    run.fin.close();
  }
  return Ahead::kSerial;
}

}  // namespace

int funcRecoverEntryAhead(Run& run, Entry& entry) {
  if (!run.pool) return funcRecoverLocalFileData(run, entry);
  Ahead a = runAhead(run, entry, entry.quietHeader);
  if (a != Ahead::kSerial || !funcSettleEntries(run)) return kStatusOk;
  return funcRecoverLocalFileData(run, entry);
}

int funcReadEntryAhead(Run& run, Entry& entry) {
  if (!run.pool) return funcExtractLocalFile(run, entry);
  Ahead a = runAhead(run, entry, entry.quietHeader);
  if (a != Ahead::kSerial || !funcSettleEntries(run)) return kStatusOk;
  return funcExtractLocalFile(run, entry);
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
  const char f = run.mode.flag;
  if ((f != 'd' && f != 'r' && f != 't') || o.threads < 2 || !o.fastInflate || o.noOverwrite || o.outputLimit != UINT64_MAX)
    return;
  int64_t size = run.fin.sizeIfKnown();
  if (size < 0) return;
  run.pool.reset(new (std::nothrow) EntryPool(o.threads, run.fin, size));
}
