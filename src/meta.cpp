// meta.cpp - permission bits and symbolic links from the central directory's external
// attributes, for entries made by a Unix host, and the times of directory entries. A link
// replaces the regular file that holds its target, under a temporary name renamed over it.
#include "meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "ground.h"
#include "outtree.h"

namespace {

constexpr unsigned kHostUnix = 3;
constexpr unsigned kSpecialBits = 07000;  // set-user-ID, set-group-ID, sticky
// A link's target is at most this long (PATH_MAX less its terminator); a longer "target" is
// left as the file it is.
constexpr size_t kMaxLinkTarget = 4095;

// What the central directory asks for an entry, in its 16 bits beside the name's position.
constexpr unsigned kPermBits = 07777;
constexpr unsigned kTodoMode = 1u << 12;     // permission bits to set (kPermBits)
constexpr unsigned kTodoLink = 1u << 13;     // the file holds a link's target
constexpr unsigned kTodoTimed = 1u << 14;    // a directory with its time in the store
constexpr unsigned kTodoReached = 1u << 15;  // a central header named the entry

constexpr size_t kCentralFixed = 42;  // a central header's fixed bytes after its signature
constexpr uint32_t kMarker32 = 0xFFFFFFFF;
constexpr unsigned kZip64Tag = 0x0001;

// Names are kept on disk in pieces of this size, and read back through a cache of it.
constexpr size_t kStoreBlock = 64 * 1024;
constexpr size_t kTimeLen = 12;

// The path a name comes to in the tree: empty and "." components are none of their own (the
// walk opens "a/./b" and "a//b" as "a/b"); empty for the output directory itself.
std::string treePath(const char* name, unsigned* depth) {
  std::string path;
  *depth = 0;
  for (const char* p = name; *p;) {
    const char* end = strchr(p, '/');
    if (!end) end = p + strlen(p);
    std::string_view comp(p, static_cast<size_t>(end - p));
    if (!comp.empty() && comp != ".") {
      if (!path.empty()) path += '/';
      path += comp;
      ++*depth;
    }
    p = *end ? end + 1 : end;
  }
  return path;
}

// A key that two entries share only when they come to the same path and are both
// directories or both not: a hash, the path's depth (for directories deepest first) and
// whether it is a directory. Equal keys are checked against the names themselves.
uint64_t keyOf(const std::string& path, unsigned depth, bool dir) {
  uint64_t h = std::hash<std::string_view>{}(path);
  return (h & ~uint64_t{0x1ff}) | uint64_t{std::min(depth, 255u)} << 1 | (dir ? 1 : 0);
}
bool keyIsDir(uint64_t key) { return key & 1; }
unsigned keyDepth(uint64_t key) { return static_cast<unsigned>(key >> 1 & 0xff); }

void sayLinkNotMade(const char* why, const std::string& name) {
  ZS_ERR("[%s,%d]Symbolic link not made: %s[%s]\n", why, ZS_NAME(name.c_str()));
}

// Replaces the regular file `leaf` in `dirFd` by a link whose target is its content; false,
// with a line naming it, when the link cannot be made and the file stays as it is.
bool makeLink(int dirFd, const char* leaf, const std::string& name) {
  int fd = openat(dirFd, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    sayLinkNotMade(strerror(errno), name);
    return false;
  }
  struct stat st;
  char target[kMaxLinkTarget + 1];
  const char* why = nullptr;
  ssize_t n = -1;
  if (fstat(fd, &st) != 0) why = strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "its entry's file is not a regular file";
  else if (st.st_size == 0) why = "its target is empty";
  else if (static_cast<uint64_t>(st.st_size) > kMaxLinkTarget) why = "its target is longer than 4095 bytes";
  else if ((n = pread(fd, target, static_cast<size_t>(st.st_size), 0)) != st.st_size) why = n < 0 ? strerror(errno) : "its file changed while it was read";
  else if (memchr(target, 0, static_cast<size_t>(n))) why = "its target holds a zero byte";
  ::close(fd);
  if (why) {
    sayLinkNotMade(why, name);
    return false;
  }
  target[n] = '\0';
  std::string tmp = std::string(".zipsieve-link-") + std::to_string(getpid());
  unlinkat(dirFd, tmp.c_str(), 0);
  if (symlinkat(target, dirFd, tmp.c_str()) != 0) {
    sayLinkNotMade(strerror(errno), name);
    return false;
  }
  if (renameat(dirFd, tmp.c_str(), dirFd, leaf) != 0) {
    int e = errno;
    unlinkat(dirFd, tmp.c_str(), 0);
    sayLinkNotMade(strerror(e), name);
    return false;
  }
  return true;
}

}  // namespace

// ---- The names, on disk ----

NameStore::~NameStore() { clear(); }

void NameStore::clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  tried_ = inMemory_ = false;
  fileLen_ = cacheAt_ = 0;
  std::string().swap(pending_);
  std::string().swap(cache_);
}

// Unnamed (O_TMPFILE), the file leaves nothing behind however the run ends; where the file
// system has no such files, one is made and its name removed at once.
void NameStore::openFile(int rootFd) {
  tried_ = true;
  fd_ = openat(rootFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  std::string path = std::string(dir) + "/.zipsieve-names-XXXXXX";
  fd_ = mkostemp(path.data(), O_CLOEXEC);
  if (fd_ >= 0) unlink(path.c_str());
}

void NameStore::flush() {
  if (pending_.empty() || inMemory_) return;
  size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    ssize_t w = pwrite(fd_, pending_.data() + done, pending_.size() - done, static_cast<off_t>(fileLen_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (fd_ < 0 || done < pending_.size()) {
    // No file, or a full one: this piece and every later one stay in memory, and are read
    // from there (what of it reached the file is not used).
    inMemory_ = true;
    return;
  }
  fileLen_ += done;
  pending_.clear();
}

uint64_t NameStore::append(int rootFd, const std::string& name, const struct timespec* mtime) {
  if (!tried_) openFile(rootFd);
  uint64_t pos = fileLen_ + pending_.size();
  pending_ += static_cast<char>(name.size() & 0xff);
  pending_ += static_cast<char>(name.size() >> 8);
  pending_ += name;
  if (mtime) {
    unsigned char t[kTimeLen];
    int64_t sec = mtime->tv_sec;
    for (int i = 0; i < 8; i++) t[i] = static_cast<unsigned char>(static_cast<uint64_t>(sec) >> (8 * i));
    for (int i = 0; i < 4; i++) t[8 + i] = static_cast<unsigned char>(static_cast<uint64_t>(mtime->tv_nsec) >> (8 * i));
    pending_.append(reinterpret_cast<const char*>(t), kTimeLen);
  }
  if (pending_.size() >= kStoreBlock) flush();
  return pos;
}

const unsigned char* NameStore::bytesAt(uint64_t pos, size_t n) {
  if (pos >= fileLen_) {
    uint64_t at = pos - fileLen_;
    if (at + n > pending_.size()) return nullptr;
    return reinterpret_cast<const unsigned char*>(pending_.data()) + at;
  }
  if (pos >= cacheAt_ && pos + n <= cacheAt_ + cache_.size())
    return reinterpret_cast<const unsigned char*>(cache_.data()) + (pos - cacheAt_);
  cache_.resize(std::max(n, kStoreBlock));
  ssize_t got = pread(fd_, cache_.data(), cache_.size(), static_cast<off_t>(pos));
  cache_.resize(got < 0 ? 0 : static_cast<size_t>(got));
  cacheAt_ = pos;
  return n <= cache_.size() ? reinterpret_cast<const unsigned char*>(cache_.data()) : nullptr;
}

bool NameStore::recordAt(uint64_t pos, std::string* name, struct timespec* mtime) {
  const unsigned char* len = bytesAt(pos, 2);
  if (!len) return false;
  size_t n = getLe16(len);
  const unsigned char* p = bytesAt(pos + 2, n + (mtime ? kTimeLen : 0));
  if (!p) return false;
  name->assign(reinterpret_cast<const char*>(p), n);
  if (mtime) {
    uint64_t sec = 0;
    uint32_t nsec = getLe32(p + n + 8);
    for (int i = 0; i < 8; i++) sec |= uint64_t{p[n + i]} << (8 * i);
    mtime->tv_sec = static_cast<time_t>(sec);
    mtime->tv_nsec = static_cast<long>(nsec);
  }
  return true;
}

// ---- What the central directory asks for ----

unsigned TreeMetadata::madeWith(bool dir) {
  static const unsigned mask = [] {
    mode_t m = umask(0);
    umask(m);
    return static_cast<unsigned>(m);
  }();
  return (dir ? 0777u : 0666u) & ~mask;
}

void TreeMetadata::noteEntry(const DirCache& dirs, uint64_t offset, const char* name, const struct timespec* mtime) {
  unsigned depth = 0;
  std::string path = treePath(name, &depth);
  if (path.empty()) return;  // the output directory is the user's, not the archive's
  if (path.size() > 0xffff) return;  // longer than any path the system opens: nothing was made
  bool dir = name[0] && name[strlen(name) - 1] == '/';
  if (!dir) mtime = nullptr;  // a file has its time already
  if (!noted_.empty() && offset < noted_.back().offset) byOffset_ = false;
  Noted n{};
  n.offset = offset;
  n.key = keyOf(path, depth, dir);
  n.namePos = names_.append(dirs.root(), path, mtime);
  n.todo = mtime ? kTodoTimed : 0;
  noted_.push_back(n);
}

// The last entry noted at this offset (the walk notes each header once, in file order).
TreeMetadata::Noted* TreeMetadata::find(uint64_t offset) {
  if (!byOffset_) {
    std::sort(noted_.begin(), noted_.end(), [](const Noted& a, const Noted& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.namePos < b.namePos;
    });
    byOffset_ = true;
    next_ = 0;
  }
  // Central headers mostly come in the order of their local headers: the one after the entry
  // found last is tried first.
  auto lastAt = [&](size_t i) { return i + 1 == noted_.size() || noted_[i + 1].offset != offset; };
  if (next_ < noted_.size() && noted_[next_].offset == offset && lastAt(next_)) return &noted_[next_++];
  auto it = std::upper_bound(noted_.begin(), noted_.end(), offset,
                             [](uint64_t off, const Noted& n) { return off < n.offset; });
  if (it == noted_.begin() || (it - 1)->offset != offset) return nullptr;
  next_ = static_cast<size_t>(it - noted_.begin());
  return &*(it - 1);
}

// The local header's offset: a ZIP64 central header has 0xFFFFFFFF in its field and the offset
// in its ZIP64 extended-information extra field (tag 0x0001), after the uncompressed and the
// compressed size where their own fields hold the marker (APPNOTE 4.5.3).
uint64_t TreeMetadata::localOffset(const unsigned char* hdr, size_t len) {
  uint64_t offset = getLe32(hdr + 38);
  size_t nameLen = getLe16(hdr + 24), extraLen = getLe16(hdr + 26);
  if (offset != kMarker32 || len < kCentralFixed + nameLen + extraLen) return offset;
  const unsigned char* p = hdr + kCentralFixed + nameLen;
  for (const unsigned char* end = p + extraLen; end - p >= 4;) {
    unsigned tag = getLe16(p), size = getLe16(p + 2);
    p += 4;
    if (size > end - p) break;
    size_t at = (getLe32(hdr + 20) == kMarker32 ? 8 : 0) + (getLe32(hdr + 16) == kMarker32 ? 8 : 0);
    if (tag == kZip64Tag && size >= at + 8) return getLe32(p + at) | uint64_t{getLe32(p + at + 4)} << 32;
    p += size;
  }
  return offset;
}

bool TreeMetadata::offsetInExtra(const unsigned char* fixed) { return getLe32(fixed + 38) == kMarker32; }

void TreeMetadata::apply(const unsigned char* fixed, size_t len, bool keepSpecialBits) {
  Noted* n = find(localOffset(fixed, len));
  if (!n || (n->todo & kTodoReached)) return;
  n->todo |= kTodoReached;
  reached_++;
  unsigned host = fixed[1];
  mode_t mode = getLe32(fixed + 34) >> 16;
  if (host != kHostUnix || mode == 0) return;
  bool dir = keyIsDir(n->key);
  unsigned bits = mode & (keepSpecialBits ? kPermBits : kPermBits & ~kSpecialBits);
  if (S_ISLNK(mode) && !dir) n->todo |= kTodoLink;
  else if (bits != madeWith(dir)) n->todo |= kTodoMode | bits;  // as it was made: nothing to change
}

// An entry whose name a later entry took again did not make what is under the name now:
// what the central directory asks for it is dropped, and the later entry's record counts.
void TreeMetadata::keepLastUnderEachName() {
  std::sort(noted_.begin(), noted_.end(), [](const Noted& a, const Noted& b) {
    return a.key != b.key ? a.key < b.key : a.namePos < b.namePos;
  });
  byOffset_ = noted_.empty();
  next_ = 0;
  std::vector<std::pair<std::string, Noted*>> last;  // per path in the group, its last entry
  for (size_t i = 0; i < noted_.size();) {
    size_t end = i + 1;
    while (end < noted_.size() && noted_[end].key == noted_[i].key) end++;
    if (end - i > 1) {
      last.clear();
      std::string name;
      for (size_t j = i; j < end; j++) {
        if (!names_.recordAt(noted_[j].namePos, &name, nullptr)) continue;
        auto seen = std::find_if(last.begin(), last.end(), [&](const auto& l) { return l.first == name; });
        if (seen == last.end()) {
          last.emplace_back(name, &noted_[j]);
          continue;
        }
        seen->second->todo &= kTodoReached;
        seen->second = &noted_[j];
      }
    }
    i = end;
  }
}

bool TreeMetadata::applyToFile(DirCache& dirs, const Noted& n) {
  std::string name;
  if (!names_.recordAt(n.namePos, &name, nullptr)) return true;
  size_t slash = name.rfind('/');
  size_t dirLen = slash == std::string::npos ? 0 : slash;
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  int dirFd = outOpenDir(dirs, name.c_str(), dirLen, false);
  if (n.todo & kTodoLink) {
    if (dirFd >= 0) return makeLink(dirFd, leaf.c_str(), name);
    sayLinkNotMade(-dirFd == ELOOP ? "a symbolic link is in the path" : strerror(-dirFd), name);
    return false;
  }
  if (dirFd < 0) return true;
  int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, n.todo & kPermBits);
  ::close(fd);
  return true;
}

// A directory's time and mode go together, through one descriptor of it: set after
// everything below it (a link made in it would move its time, and a mode without write or
// search permission would keep the rest out), and before its parent's mode.
void TreeMetadata::applyToDir(DirCache& dirs, const Noted& n) {
  std::string name;
  struct timespec mtime {};
  bool timed = n.todo & kTodoTimed;
  if (!names_.recordAt(n.namePos, &name, timed ? &mtime : nullptr)) return;
  int fd = outOpenDir(dirs, name.c_str(), name.size(), false);
  if (fd < 0) return;
  if (timed) {
    const struct timespec t[2] = {{0, UTIME_OMIT}, mtime};
    futimens(fd, t);
  }
  if (n.todo & kTodoMode) fchmod(fd, n.todo & kPermBits);
}

uint64_t TreeMetadata::finish(DirCache& dirs) {
  keepLastUnderEachName();
  // Files and links in the order they were written (most share a directory with the one
  // before), then directories deepest first: a directory comes after everything below it.
  auto phase = [](const Noted& n) {
    if (keyIsDir(n.key)) return n.todo & (kTodoMode | kTodoTimed) ? 1 : 2;
    return n.todo & (kTodoMode | kTodoLink) ? 0 : 2;
  };
  auto todo = std::partition(noted_.begin(), noted_.end(), [&](const Noted& n) { return phase(n) != 2; });
  std::sort(noted_.begin(), todo, [&](const Noted& a, const Noted& b) {
    int pa = phase(a), pb = phase(b);
    if (pa != pb) return pa < pb;
    if (pa == 1 && keyDepth(a.key) != keyDepth(b.key)) return keyDepth(a.key) > keyDepth(b.key);
    return a.namePos < b.namePos;
  });
  uint64_t notMade = 0;
  for (auto it = noted_.begin(); it != todo; ++it) {
    if (phase(*it) == 0 && !applyToFile(dirs, *it)) notMade++;
    if (phase(*it) == 1) applyToDir(dirs, *it);
  }
  std::deque<Noted>().swap(noted_);
  names_.clear();
  reached_ = next_ = 0;
  byOffset_ = true;
  return notMade;
}
