// floors.cpp - lower bounds for extracting a ZIP archive front to back: the same walk over
// local headers as a streaming extractor, doing only what every extractor must do.
//
//   floors inflate ARCHIVE   inflate every entry and throw the output away
//   floors write ARCHIVE     inflate (or copy, when stored) every entry into its file
//   floors copy ARCHIVE      write every entry's raw data bytes into its file, no inflate
//
// It is a measuring stick for the benchmark, not an extractor: no CRC-32 is computed, no
// metadata is applied, names are only checked for a leading '/' or a ".." component (the
// benchmark makes its own archives), and the walk stops at the first central directory
// header. Entries with flag bit 3 and no sizes are inflated until the deflate stream ends
// and their data descriptor is skipped; `copy` needs sizes in the local headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

namespace {

// Archive reads of this size go from the page cache into one buffer, and stored data is
// written straight out of it.
constexpr size_t kInSize = 4 << 20;
// Every read lands on an address aligned to this: the kernel's copy into user memory runs
// several times slower into a destination that is not 32-byte aligned on some machines.
constexpr size_t kReadAlign = 64;
// Inflate output per write: small enough that the write reads it while still in cache.
constexpr size_t kOutSize = 256 << 10;

constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr size_t kLocalFixed = 30;  // local header with its signature

enum class Mode { kInflate, kWrite, kCopy };

[[noreturn]] void die(const char* what, const char* detail = "") {
  fprintf(stderr, "floors: %s%s%s\n", what, *detail ? ": " : "", detail);
  exit(1);
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The archive through one read buffer: `need` makes bytes available, `take` consumes them.
class Input {
 public:
  explicit Input(const char* path)
      : buf_(static_cast<unsigned char*>(aligned_alloc(kReadAlign, kInSize + kReadAlign))) {
    if (!buf_) die("out of memory");
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) die("cannot open", path);
  }
  ~Input() { close(fd_); }

  // At least n bytes (n <= kInSize) buffered; false when the archive ends first. What is
  // left moves to where the next read lands aligned.
  bool need(size_t n) {
    size_t left = len_ - pos_;
    if (left >= n) return true;
    size_t base = (kReadAlign - left % kReadAlign) % kReadAlign;
    memmove(buf_.get() + base, buf_.get() + pos_, left);
    pos_ = base;
    len_ = base + left;
    while (len_ - pos_ < n) {
      ssize_t r = read(fd_, buf_.get() + len_, kInSize + base - len_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("read failed");
      if (r == 0) return false;
      len_ += static_cast<size_t>(r);
    }
    return true;
  }
  // Whatever is buffered, refilling when nothing is; 0 only at the end of the archive.
  size_t some() {
    if (pos_ == len_) need(1);
    return len_ - pos_;
  }
  const unsigned char* at() const { return buf_.get() + pos_; }
  void take(size_t n) { pos_ += n; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { free(p); }
  };
  int fd_ = -1;
  std::unique_ptr<unsigned char, Free> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

void writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Directories are made once each, however many files they hold.
class Dirs {
 public:
  void makeParents(const std::string& name) {
    for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1)) make(name.substr(0, i));
  }
  void make(const std::string& dir) {
    if (dir.empty() || !made_.insert(dir).second) return;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) die("mkdir failed", dir.c_str());
  }

 private:
  std::unordered_set<std::string> made_;
};

class Floor {
 public:
  Floor(Mode mode, const char* path) : mode_(mode), in_(path), out_(new unsigned char[kOutSize]) {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) die("inflateInit2 failed");
  }
  ~Floor() { inflateEnd(&z_); }

  void run() {
    while (in_.need(4)) {
      uint32_t sig = le32(in_.at());
      if (sig == kSigCentral) return;
      if (sig != kSigLocal) die("unexpected record");
      entry();
    }
  }

 private:
  void entry() {
    if (!in_.need(kLocalFixed)) die("archive cut short");
    const unsigned char* h = in_.at();
    uint16_t flags = le16(h + 6), method = le16(h + 8);
    uint32_t compSize = le32(h + 18);
    size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
    in_.take(kLocalFixed);
    if (!in_.need(nameLen + extraLen)) die("archive cut short");
    std::string name(reinterpret_cast<const char*>(in_.at()), nameLen);
    in_.take(nameLen + extraLen);
    if (name.empty() || name[0] == '/' || name == ".." || name.find("../") == 0 ||
        name.find("/../") != std::string::npos)
      die("unsafe name", name.c_str());
    bool streamed = (flags & kFlagDescriptor) && compSize == 0;

    int fd = -1;
    if (name.back() == '/') {
      // A directory has no data; a streaming writer still puts a descriptor after it.
      if (mode_ != Mode::kInflate) dirs_.makeParents(name);
      if (streamed) skipDescriptor();
      else copyData(-1, compSize);
      return;
    }
    if (mode_ != Mode::kInflate) {
      dirs_.makeParents(name);
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) die("cannot create", name.c_str());
    }
    if (streamed) {
      if (method != 8 || mode_ == Mode::kCopy) die("no sizes in the local header", name.c_str());
      inflateData(fd, UINT64_MAX);
      skipDescriptor();
    } else if (method == 0 || mode_ == Mode::kCopy) {
      copyData(fd, compSize);
    } else if (method == 8) {
      inflateData(fd, compSize);
    } else {
      die("unknown method", name.c_str());
    }
    if (fd >= 0 && close(fd) != 0) die("close failed", name.c_str());
  }

  void copyData(int fd, uint64_t left) {
    while (left > 0) {
      size_t n = in_.some();
      if (n == 0) die("archive cut short");
      if (n > left) n = static_cast<size_t>(left);
      if (fd >= 0) writeAll(fd, in_.at(), n);
      in_.take(n);
      left -= n;
    }
  }

  // Inflates until the deflate stream ends, reading at most `left` bytes of the archive.
  void inflateData(int fd, uint64_t left) {
    inflateReset(&z_);
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
      size_t n = in_.some();
      if (n == 0 || left == 0) die("deflate data cut short");
      if (n > left) n = static_cast<size_t>(left);
      z_.next_in = const_cast<unsigned char*>(in_.at());
      z_.avail_in = static_cast<uInt>(n);
      do {
        z_.next_out = out_.get();
        z_.avail_out = kOutSize;
        ret = inflate(&z_, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) die("inflate failed", z_.msg ? z_.msg : "");
        if (fd >= 0) writeAll(fd, out_.get(), kOutSize - z_.avail_out);
      } while (ret != Z_STREAM_END && (z_.avail_in > 0 || z_.avail_out == 0));
      size_t used = n - z_.avail_in;
      in_.take(used);
      left -= used;
    }
  }

  // CRC-32 and two 32-bit sizes, with or without the descriptor's own signature.
  void skipDescriptor() {
    if (!in_.need(16)) die("descriptor cut short");
    in_.take(le32(in_.at()) == kSigDescriptor ? 16 : 12);
  }

  Mode mode_;
  Input in_;
  std::unique_ptr<unsigned char[]> out_;
  z_stream z_{};
  Dirs dirs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: floors inflate|write|copy ARCHIVE");
  Mode mode;
  if (strcmp(argv[1], "inflate") == 0) {
    mode = Mode::kInflate;
  } else if (strcmp(argv[1], "write") == 0) {
    mode = Mode::kWrite;
  } else if (strcmp(argv[1], "copy") == 0) {
    mode = Mode::kCopy;
  } else {
    die("unknown mode", argv[1]);
  }
  Floor(mode, argv[2]).run();
  return 0;
}
