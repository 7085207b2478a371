// meta.cpp - permission bits and symbolic links from the central directory's external
// attributes, for entries made by a Unix host. A link replaces the regular file that holds
// its target, under a temporary name renamed over it.
#include "meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ground.h"
#include "outtree.h"

namespace {

constexpr unsigned kHostUnix = 3;
constexpr unsigned kSpecialBits = 07000;  // set-user-ID, set-group-ID, sticky
// A link's target is at most this long (PATH_MAX less its terminator); a longer "target" is
// left as the file it is.
constexpr size_t kMaxLinkTarget = 4095;

// Replaces the regular file `leaf` in `dirFd` by a link whose target is its content.
void makeLink(int dirFd, const char* leaf) {
  int fd = openat(dirFd, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  char target[kMaxLinkTarget + 1];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxLinkTarget)
    n = pread(fd, target, static_cast<size_t>(st.st_size), 0);
  ::close(fd);
  if (n != st.st_size || memchr(target, 0, static_cast<size_t>(n))) return;
  target[n] = '\0';
  std::string tmp = std::string(".zipsieve-link-") + std::to_string(getpid());
  unlinkat(dirFd, tmp.c_str(), 0);
  if (symlinkat(target, dirFd, tmp.c_str()) != 0) return;
  if (renameat(dirFd, tmp.c_str(), dirFd, leaf) != 0) unlinkat(dirFd, tmp.c_str(), 0);
}

}  // namespace

unsigned TreeMetadata::madeWith(bool dir) {
  static const unsigned mask = [] {
    mode_t m = umask(0);
    umask(m);
    return static_cast<unsigned>(m);
  }();
  return (dir ? 0777u : 0666u) & ~mask;
}

void TreeMetadata::noteEntry(uint64_t offset, const char* name) {
  if (made_.size() < kMaxEntries) made_.emplace(offset, name);
}

void TreeMetadata::apply(DirCache& dirs, const unsigned char* fixed, bool keepSpecialBits) {
  unsigned host = fixed[1];
  uint32_t attrs = getLe32(fixed + 34);
  auto it = made_.find(getLe32(fixed + 38));
  if (it == made_.end()) return;
  std::string name = std::move(it->second);
  made_.erase(it);
  mode_t mode = attrs >> 16;
  if (host != kHostUnix || mode == 0) return;
  bool dir = !name.empty() && name.back() == '/';
  unsigned bits = mode & (keepSpecialBits ? 07777 : 07777 & ~kSpecialBits);
  if (!S_ISLNK(mode) && bits == madeWith(dir)) return;  // as it was made: nothing to open
  while (!name.empty() && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  size_t dirLen = slash == std::string::npos ? 0 : slash;
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf.empty()) return;
  int dirFd = outOpenDir(dirs, name.c_str(), dirLen, false);
  if (dirFd < 0) return;
  if (S_ISLNK(mode) && !dir) {
    makeLink(dirFd, leaf.c_str());
    return;
  }
  int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  bool kinds = fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) == dir) && (dir || S_ISREG(st.st_mode));
  if (kinds) fchmod(fd, bits);
  ::close(fd);
}
