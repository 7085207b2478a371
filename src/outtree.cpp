// outtree.cpp - directories opened and created one component at a time with O_NOFOLLOW, the
// entry's file under a temporary name renamed over its own, and the signal handlers that
// remove the temporary file of an interrupted run.
#include "outtree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ground.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A component that cannot be opened as a directory: a link, something else, or missing.
int whyNotDir(int at, const char* comp) {
  struct stat st;
  if (fstatat(at, comp, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
}

// Opens `comp` below `at` as a directory without following a link, creating it if asked.
int openComponent(int at, const char* comp, bool create) {
  int fd = openat(at, comp, kDirFlags);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == ENOENT && create) {
    if (mkdirat(at, comp, kDirMode) != 0 && errno != EEXIST) return -errno;
    fd = openat(at, comp, kDirFlags);
    if (fd >= 0) return fd;
    e = errno;
  }
  if (e == ELOOP || e == ENOTDIR) e = whyNotDir(at, comp);
  return -e;
}

}  // namespace

size_t outSpareDescriptors() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX / 4;
  constexpr rlim_t kWalkOwn = 6;
  // The lowest free descriptor counts those open now (an opening in a gap only counts fewer).
  int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  rlim_t open = probe < 3 ? 3 : static_cast<rlim_t>(probe);
  if (probe >= 0) ::close(probe);
  return rl.rlim_cur > open + kWalkOwn ? static_cast<size_t>(rl.rlim_cur - open - kWalkOwn) : 0;
}

size_t outDirsKept(size_t spare) { return std::clamp<size_t>(spare / 4, 1, 64); }

DirCache::~DirCache() {
  forget();
  if (root_ >= 0) ::close(root_);
}

int DirCache::find(const char* path, size_t len) {
  for (Kept& k : kept()) {
    if (k.fd < 0 || k.path.size() != len || k.path.compare(0, len, path, len) != 0) continue;
    k.used = ++clock_;
    return k.fd;
  }
  return -1;
}

void DirCache::keep(const char* path, size_t len, int fd) {
  Kept* slot = &kept_[0];
  for (Kept& k : kept()) {
    if (k.fd < 0) {
      slot = &k;
      break;
    }
    if (k.used < slot->used) slot = &k;
  }
  if (slot->fd >= 0) ::close(slot->fd);
  slot->path.assign(path, len);
  slot->fd = fd;
  slot->used = ++clock_;
}

void DirCache::forget() {
  for (Kept& k : kept_) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
  }
}

// The output directory is the user's own choice: its path is followed as given, links and all.
int DirCache::setRoot(const char* dir) {
  std::string path = dir;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (root_ >= 0) ::close(root_);
  root_ = fd;
  forget();
  return 0;
}

int DirCache::deepest(const char* path, size_t len, size_t* from) {
  Kept* best = nullptr;
  for (Kept& k : kept()) {
    const size_t n = k.path.size();
    if (k.fd < 0 || n == 0 || n > len || (n < len && path[n] != '/') || (best && n <= best->path.size())) continue;
    if (k.path.compare(0, n, path, n) == 0) best = &k;
  }
  *from = best ? best->path.size() : 0;
  if (!best) return root();
  best->used = ++clock_;
  return best->fd;
}

namespace {

// Opens the directories along the first `len` bytes of `path` from the deepest directory kept
// whose path leads into it, one component at a time, so that a path costs one open for each
// component not yet open: an archive of nested directory entries (a/, a/a/, ...) walks each
// level once. The last directory is kept; *failedAt is the end of the component that could
// not be opened.
int walkDirs(DirCache& dirs, const char* path, size_t len, bool create, size_t* failedAt) {
  while (len > 0 && path[len - 1] == '/') len--;
  // Opened a component at a time, a path could nest without end; one longer than the system
  // takes for a whole path is refused, as a call with the whole path would refuse it.
  if (len >= PATH_MAX) return -ENAMETOOLONG;
  if (int kept = len == 0 ? dirs.find(path, 0) : -1; kept >= 0) return kept;
  size_t i = 0;
  const int start = dirs.deepest(path, len, &i);
  if (i == len && i > 0) return start;
  int fd = -1;  // owned once the walk has opened a component of its own
  std::string comp;
  while (i < len) {
    if (path[i] == '/') {
      i++;
      continue;
    }
    size_t end = i;
    while (end < len && path[end] != '/') end++;
    comp.assign(path + i, end - i);
    i = end;
    if (comp == ".") continue;
    int next = openComponent(fd < 0 ? start : fd, comp.c_str(), create);
    if (fd >= 0) ::close(fd);
    if (next < 0) {
      if (failedAt) *failedAt = end;
      return next;
    }
    fd = next;
  }
  if (fd < 0) fd = openat(start, ".", kDirFlags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  dirs.keep(path, len, fd);
  return fd;
}

}  // namespace

int outOpenDir(DirCache& dirs, const char* path, size_t len, bool create) {
  return walkDirs(dirs, path, len, create, nullptr);
}

void outNoteMissingDirs(DirCache& dirs, const char* name, MadeDirs* made) {
  const char* slash = strrchr(name, '/');
  made->firstMade = 0;
  made->dirLen = slash ? static_cast<size_t>(slash - name) : 0;
  size_t failedAt = 0;
  if (made->dirLen > 0 && walkDirs(dirs, name, made->dirLen, false, &failedAt) < 0) made->firstMade = failedAt;
}

void outRemoveMadeDirs(DirCache& dirs, const char* name, const MadeDirs& made) {
  if (made.firstMade == 0) return;
  std::string path(name, made.dirLen);
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.size() < made.firstMade) break;
    size_t slash = path.rfind('/');
    size_t leafAt = slash == std::string::npos ? 0 : slash + 1;
    if (path.compare(leafAt, std::string::npos, ".") != 0) {
      int parent = leafAt == 0 ? dirs.root() : outOpenDir(dirs, path.c_str(), leafAt, false);
      if ((leafAt > 0 && parent < 0) || unlinkat(parent, path.c_str() + leafAt, AT_REMOVEDIR) != 0) break;
    }
    if (leafAt == 0) break;
    path.resize(leafAt);
  }
  dirs.forget();
}

// Each directory along the name is opened as the walk to make it would open it (so the next
// call starts where this one ended); only a component that is a link answers yes. One that
// is missing, or is no directory, leaves the rest to be made or refused by the write.
bool outPathHasLink(DirCache& dirs, const char* name) {
  const char* slash = strrchr(name, '/');
  if (!slash) return false;
  return walkDirs(dirs, name, static_cast<size_t>(slash - name), false, nullptr) == -ELOOP;
}

namespace {

std::atomic<OutWriteHook> gWriteHook{nullptr};

}  // namespace

void outSetWriteHook(OutWriteHook hook) { gWriteHook.store(hook); }

int outWriteAll(int fd, const unsigned char* data, size_t n, uint64_t* written) {
  const OutWriteHook hook = gWriteHook.load(std::memory_order_relaxed);
  while (n > 0) {
    const size_t piece = n < kWritePiece ? n : kWritePiece;
    if (hook) hook(piece);
    ssize_t w = ::write(fd, data, piece);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<size_t>(w);
    if (written) *written += static_cast<uint64_t>(w);
  }
  return 0;
}

int outWriteAllAt(int fd, uint64_t offset, const unsigned char* data, size_t n) {
  const OutWriteHook hook = gWriteHook.load(std::memory_order_relaxed);
  while (n > 0) {
    const size_t piece = n < kWritePiece ? n : kWritePiece;
    if (hook) hook(piece);
    ssize_t w = ::pwrite(fd, data, piece, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    offset += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return 0;
}

namespace {

// What the signal handlers need of a file in progress, set before its temporary file is made
// and cleared after it has its name. Only async-signal-safe calls touch it there.
struct InProgress {
  std::atomic<int> armed{0};
  int dirFd = -1;
  char tmp[NAME_MAX + 1] = {};
  char line[1200] = {};
  size_t lineLen = 0;
};
InProgress gInProgress[kTempSlots];

void onSignal(int sig) {
  zsProgressClearFromSignal();
  for (InProgress& p : gInProgress) {
    if (!p.armed.load()) continue;
    unlinkat(p.dirFd, p.tmp, 0);
    ssize_t w = ::write(STDERR_FILENO, p.line, p.lineLen);
    (void)w;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The entry in progress on the walk's own thread.
void arm(int dirFd, const char* tmp, const char* name) { outArmTemp(0, dirFd, tmp, name); }
void disarm() { outDisarmTemp(0); }

}  // namespace

void outArmTemp(int slot, int dirFd, const char* tmp, const char* name) {
  InProgress& p = gInProgress[slot];
  p.armed.store(0);
  p.dirFd = dirFd;
  snprintf(p.tmp, sizeof p.tmp, "%s", tmp);
  int n = name ? snprintf(p.line, sizeof p.line, "[%s,%d]Interrupted: unfinished file removed[%s]\n", __FILE_NAME__,
                          __LINE__, ZS_NAME(name))
               : 0;
  p.lineLen = n < 0 ? 0 : static_cast<size_t>(n) < sizeof p.line ? n : sizeof p.line - 1;
  p.armed.store(1);
}

void outDisarmTemp(int slot) { gInProgress[slot].armed.store(0); }

void outCatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int OutFile::create(DirCache& dirs, const char* name) {
  discard();
  const char* slash = strrchr(name, '/');
  size_t dirLen = slash ? static_cast<size_t>(slash - name) : 0;
  int dirFd = outOpenDir(dirs, name, dirLen, true);
  if (dirFd < 0) return -dirFd;
  leaf_ = slash ? slash + 1 : name;
  struct stat st;
  if (fstatat(dirFd, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  // The directory's own descriptor: the shared one is replaced when another entry's is opened.
  dirFd_ = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) return errno;
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; tries++) {
    snprintf(tmp_, sizeof tmp_, ".zipsieve-%d-%u", dirs.pid(), dirs.nextTemp());
    arm(dirFd_, tmp_, name);
    fd_ = openat(dirFd_, tmp_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    written_ = 0;
    if (fd_ >= 0) return 0;
    e = errno;
    disarm();
  }
  ::close(dirFd_);
  dirFd_ = -1;
  return e;
}

int OutFile::write(const unsigned char* data, int64_t n) {
  return n > 0 ? outWriteAll(fd_, data, static_cast<size_t>(n), &written_) : 0;
}

int OutFile::appended(uint64_t n) {
  if (lseek(fd_, static_cast<off_t>(written_ + n), SEEK_SET) < 0) return errno;
  written_ += n;
  return 0;
}

int OutFile::truncate() {
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return errno;
  written_ = 0;
  return 0;
}

int OutFile::finish(const struct timespec* mtime) {
  if (fd_ < 0) return 0;
  if (mtime) {
    const struct timespec t[2] = {{0, UTIME_OMIT}, *mtime};
    futimens(fd_, t);
  }
  int e = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  if (e == 0 && renameat(dirFd_, tmp_, dirFd_, leaf_.c_str()) != 0) e = errno;
  if (e != 0) unlinkat(dirFd_, tmp_, 0);
  disarm();
  ::close(dirFd_);
  dirFd_ = -1;
  return e;
}

void OutFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  unlinkat(dirFd_, tmp_, 0);
  disarm();
  ::close(dirFd_);
  dirFd_ = -1;
}
