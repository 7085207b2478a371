// floors.cpp - lower bounds for extracting a ZIP archive front to back: the same walk over
// local headers as a streaming extractor, doing only what every extractor must do.
//
//   floors inflate ARCHIVE   decode every entry and throw the output away
//   floors write ARCHIVE     decode (or copy, when stored) every entry into its file
//   floors copy ARCHIVE      write every entry's raw data bytes into its file, no decoding
//
// Each method is decoded by its own library through that library's streaming interface,
// the way the library's own tools use it: deflate (8) by zlib's raw inflate, bzip2 (12) by
// libbz2, LZMA (14) by liblzma's raw LZMA1 decoder after the 9-byte header ZIP puts in
// front, zstd (93, and 20) by libzstd, xz (95) by liblzma's .xz stream decoder (which checks
// the stream's own integrity check, as xz does). No library decodes Deflate64 (9): there is
// no floor for it, and the walk stops there.
//
// It is a measuring stick for the benchmark, not an extractor: no CRC-32 is computed, no
// metadata is applied, names are only checked for a leading '/' or a ".." component (the
// benchmark makes its own archives), and the walk stops at the first central directory
// header. Entries with flag bit 3 and no sizes are decoded until their compressed stream
// ends and their data descriptor is skipped; `copy` needs sizes in the local headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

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
// Decoder output per write: small enough that the write reads it while still in cache.
constexpr size_t kOutSize = 256 << 10;

constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagLzmaEndMarker = 0x0002;  // method 14: an end marker closes the data
constexpr size_t kZipLzmaHdr = 9;  // LZMA SDK version (2), properties size (2), properties (5)
constexpr size_t kLzmaProps = 5;

enum Method : uint16_t {
  kStored = 0, kDeflate = 8, kDeflate64 = 9, kBzip2 = 12, kLzma = 14, kZstdOld = 20, kZstd = 93, kXz = 95,
};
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

// The decoders, one per library, each behind the same two calls: `start` readies it for an
// entry, `step` decodes what it can of n input bytes into `room` bytes of output, says how
// many it took and made, and returns true once the compressed stream has ended. A failure
// ends the run: the benchmark's archives are sound.
struct EntryInfo {
  uint16_t flags = 0;
  uint64_t uncompSize = 0;
  bool sized = false;
};

class Inflate {
 public:
  Inflate() {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) die("inflateInit2 failed");
  }
  ~Inflate() { inflateEnd(&z_); }
  void start(const EntryInfo&, const unsigned char*) { inflateReset(&z_); }
  bool step(const unsigned char* in, size_t n, unsigned char* out, size_t room, size_t* used, size_t* made) {
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = static_cast<uInt>(n);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(room);
    int ret = inflate(&z_, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) die("inflate failed", z_.msg ? z_.msg : "");
    *used = n - z_.avail_in;
    *made = room - z_.avail_out;
    return ret == Z_STREAM_END;
  }

 private:
  z_stream z_{};
};

// libbz2 has no reset: each entry gets a stream of its own (its tables are set up from the
// block size in the stream's header).
class Bunzip {
 public:
  ~Bunzip() { end(); }
  void start(const EntryInfo&, const unsigned char*) {
    end();
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) die("BZ2_bzDecompressInit failed");
    live_ = true;
  }
  bool step(const unsigned char* in, size_t n, unsigned char* out, size_t room, size_t* used, size_t* made) {
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    s_.avail_in = static_cast<unsigned>(n);
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(room);
    int ret = BZ2_bzDecompress(&s_);
    if (ret != BZ_OK && ret != BZ_STREAM_END) die("BZ2_bzDecompress failed");
    *used = n - s_.avail_in;
    *made = room - s_.avail_out;
    return ret == BZ_STREAM_END;
  }

 private:
  void end() {
    if (live_) BZ2_bzDecompressEnd(&s_);
    live_ = false;
  }
  bz_stream s_{};
  bool live_ = false;
};

// liblzma for methods 14 and 95; one lzma_stream, set up anew for each entry.
class Unlzma {
 public:
  explicit Unlzma(bool xz) : xz_(xz) {}
  ~Unlzma() { lzma_end(&s_); }
  // For method 14, `props` holds the 5 property bytes from the entry's ZIP LZMA header. Bit 1
  // says an end marker closes the data; without it the data ends at the uncompressed size.
  void start(const EntryInfo& e, const unsigned char* props) {
    lzma_ret r;
    if (xz_) {
      r = lzma_stream_decoder(&s_, UINT64_MAX, 0);
    } else {
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
      if (lzma_properties_decode(&filters[0], nullptr, props, kLzmaProps) != LZMA_OK) die("bad LZMA properties");
      if (!(e.flags & kFlagLzmaEndMarker)) {
        if (!e.sized) die("LZMA entry with neither an end marker nor a size");
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        lzma_set_ext_size(*static_cast<lzma_options_lzma*>(filters[0].options), e.uncompSize);
      }
      r = lzma_raw_decoder(&s_, filters);
      free(filters[0].options);
    }
    if (r != LZMA_OK) die("liblzma decoder set-up failed");
  }
  bool step(const unsigned char* in, size_t n, unsigned char* out, size_t room, size_t* used, size_t* made) {
    s_.next_in = in;
    s_.avail_in = n;
    s_.next_out = out;
    s_.avail_out = room;
    lzma_ret r = lzma_code(&s_, LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) die("liblzma decoding failed");
    *used = n - s_.avail_in;
    *made = room - s_.avail_out;
    return r == LZMA_STREAM_END;
  }

 private:
  bool xz_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class Unzstd {
 public:
  Unzstd() : d_(ZSTD_createDCtx()) {
    if (!d_) die("ZSTD_createDCtx failed");
  }
  ~Unzstd() { ZSTD_freeDCtx(d_); }
  void start(const EntryInfo&, const unsigned char*) { ZSTD_DCtx_reset(d_, ZSTD_reset_session_only); }
  bool step(const unsigned char* in, size_t n, unsigned char* out, size_t room, size_t* used, size_t* made) {
    ZSTD_inBuffer ib{in, n, 0};
    ZSTD_outBuffer ob{out, room, 0};
    size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    if (ZSTD_isError(rc)) die("ZSTD_decompressStream failed", ZSTD_getErrorName(rc));
    *used = ib.pos;
    *made = ob.pos;
    return rc == 0;  // a frame fully decoded and flushed
  }

 private:
  ZSTD_DCtx* d_;
};

class Floor {
 public:
  Floor(Mode mode, const char* path) : mode_(mode), in_(path), out_(new unsigned char[kOutSize]) {}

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
    uint32_t compSize = le32(h + 18), uncompSize = le32(h + 22);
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
    if (method != kStored && mode_ != Mode::kCopy && !decodes(method)) {
      die(method == kDeflate64 ? "no library decodes Deflate64" : "unknown method", name.c_str());
    }
    if (mode_ != Mode::kInflate) {
      dirs_.makeParents(name);
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) die("cannot create", name.c_str());
    }
    if (streamed && mode_ == Mode::kCopy) die("no sizes in the local header", name.c_str());
    if (!streamed && (method == kStored || mode_ == Mode::kCopy)) {
      copyData(fd, compSize);
    } else {
      EntryInfo e{flags, uncompSize, !streamed};
      decodeEntry(fd, method, e, streamed ? UINT64_MAX : compSize);
      if (streamed) skipDescriptor();
    }
    if (fd >= 0 && close(fd) != 0) die("close failed", name.c_str());
  }

  static bool decodes(uint16_t method) {
    switch (method) {
      case kDeflate: case kBzip2: case kLzma: case kZstdOld: case kZstd: case kXz: return true;
      default: return false;
    }
  }

  void decodeEntry(int fd, uint16_t method, const EntryInfo& e, uint64_t left) {
    unsigned char props[kLzmaProps] = {};
    switch (method) {
      case kDeflate: return decodeData(fd, inflate_, e, props, left);
      case kBzip2: return decodeData(fd, bunzip_, e, props, left);
      case kLzma:
        if (left < kZipLzmaHdr || !in_.need(kZipLzmaHdr)) die("LZMA header cut short");
        memcpy(props, in_.at() + 4, kLzmaProps);
        in_.take(kZipLzmaHdr);
        return decodeData(fd, lzma_, e, props, left - kZipLzmaHdr);
      case kZstdOld: case kZstd: return decodeData(fd, zstd_, e, props, left);
      case kXz: return decodeData(fd, xz_, e, props, left);
      default: die("no decoder for the streamed entry's method");
    }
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

  // Decodes until the compressed stream ends, reading at most `left` bytes of the archive
  // (all of a sized entry's data: what follows the stream's end within it is passed over).
  template <class Decoder>
  void decodeData(int fd, Decoder& dec, const EntryInfo& e, const unsigned char* props, uint64_t left) {
    dec.start(e, props);
    bool ended = false;
    while (!ended) {
      size_t n = in_.some();
      if (n == 0 || left == 0) die("compressed data cut short");
      if (n > left) n = static_cast<size_t>(left);
      const unsigned char* in = in_.at();
      size_t pos = 0, made = 0;
      do {
        size_t used = 0;
        ended = dec.step(in + pos, n - pos, out_.get(), kOutSize, &used, &made);
        if (fd >= 0) writeAll(fd, out_.get(), made);
        if (!ended && used == 0 && made == 0 && pos < n) die("decoder made no progress");
        pos += used;
      } while (!ended && (pos < n || made == kOutSize));
      in_.take(pos);
      left -= pos;
    }
    if (e.sized) copyData(-1, left);
  }

  // CRC-32 and two 32-bit sizes, with or without the descriptor's own signature.
  void skipDescriptor() {
    if (!in_.need(16)) die("descriptor cut short");
    in_.take(le32(in_.at()) == kSigDescriptor ? 16 : 12);
  }

  Mode mode_;
  Input in_;
  std::unique_ptr<unsigned char[]> out_;
  Inflate inflate_;
  Bunzip bunzip_;
  Unlzma lzma_{false};
  Unlzma xz_{true};
  Unzstd zstd_;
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
