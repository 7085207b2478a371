// fuzz_zipsieve.cpp - the libFuzzer target: every input is an archive, extracted (and
// checked, and recovered where the tool has that mode) in a scratch directory emptied
// after each run. The sanitizers catch bad memory use; this file adds the tool's other
// promises and aborts when a run breaks one:
//   - nothing is created outside the scratch directory (it lies at the bottom of a chain
//     of sentinel directories, each of which must hold only the next one);
//   - the two 32 MiB buffers are the only mappings, each between guard pages, and both
//     are gone when the run ends;
//   - the heap never holds more than a few name-sized blocks and zlib's state;
//   - no file descriptor stays open;
//   - recovery's report (--report) agrees with its status and its tree.
// A small input may also stand for an archive of several hundred KiB (see expand()).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder.h"
#include "ground.h"
#include "zuroz.h"

namespace {

// Sentinel directories above the scratch directory: a name that climbs up to this many
// levels still lands in one of them and is seen.
constexpr int kSentinelDepth = 8;
// Heap the tool may hold during one run beyond what it held before: a name (decoded, up to
// 192 KiB) and an extra field (64 KiB), a record's variable part, and a decoder's state: at
// most kDecoderMemLimit (a zstd window, an LZMA dictionary) and a few MiB (bzip2's blocks).
constexpr size_t kHeapAllowance = kDecoderMemLimit + (8 << 20);
// The tool's own mappings: its two buffers.
constexpr int kMaxMappings = 2;
constexpr size_t kMaxMappingLen = 0x2000000;

std::string gRoot;     // holds the input file and the first sentinel directory
std::string gInput;    // the archive of the current input
std::string gScratch;  // where the tool runs
int gRootFd = -1;
int gStartFd = -1;  // where the fuzzer runs: its corpus and artifact paths may be relative
int gSavedOut = -1;
int gSavedErr = -1;
int gDevNull = -1;
bool gRecoverMode = false;

// The chain root/s0/s1/.../s7/scratch: each directory's only entry.
std::vector<std::string> gChain;

[[noreturn]] void fail(const char* fmt, ...) {
  if (gSavedErr >= 0) {
    fflush(stdout);
    dup2(gSavedOut, 1);
    dup2(gSavedErr, 2);
  }
  va_list args;
  va_start(args, fmt);
  fputs("zipsieve fuzz target: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
  abort();
}

// ---- heap accounting, through the sanitizer's allocation hooks

bool gCounting = false;
size_t gLive = 0;
size_t gPeak = 0;

void onMalloc(const volatile void* p, size_t size) {
  if (!p) return;
  gLive += size;
  if (gCounting && gLive > gPeak) gPeak = gLive;
}

void onFree(const volatile void* p) {
  if (!p) return;
  size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  gLive = size <= gLive ? gLive - size : 0;
}

// ---- the tool's mappings: guard pages around each, and a count

struct Mapping {
  unsigned char* base = nullptr;
  size_t total = 0;
  unsigned char* user = nullptr;
  size_t len = 0;
};
Mapping gMappings[kMaxMappings];
int gMapped = 0;

size_t pageSize() {
  static size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// The tool's source files are compiled with mmap and munmap renamed to these.
extern "C" void* zsFuzzMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (addr || fd != -1 || off != 0 || !(flags & MAP_ANONYMOUS)) fail("unexpected mmap call");
  if (len == 0 || len > kMaxMappingLen) fail("mapping of %zu bytes", len);
  if (gMapped == kMaxMappings) fail("more than %d mappings at once", kMaxMappings);
  size_t page = pageSize();
  size_t rounded = (len + page - 1) / page * page;
  size_t total = rounded + 2 * page;
  void* base = mmap(nullptr, total, PROT_NONE, flags, -1, 0);
  if (base == MAP_FAILED) return MAP_FAILED;
  // The buffer ends exactly at the upper guard page, so the first byte past it faults.
  unsigned char* user = static_cast<unsigned char*>(base) + page + (rounded - len);
  if (mprotect(static_cast<unsigned char*>(base) + page, rounded, prot) != 0) fail("mprotect: %s", strerror(errno));
  gMappings[gMapped++] = {static_cast<unsigned char*>(base), total, user, len};
  return user;
}

extern "C" int zsFuzzMunmap(void* addr, size_t len) {
  for (int i = 0; i < gMapped; i++) {
    if (gMappings[i].user != addr) continue;
    if (gMappings[i].len != len) fail("munmap of %zu bytes of a %zu-byte mapping", len, gMappings[i].len);
    int r = munmap(gMappings[i].base, gMappings[i].total);
    gMappings[i] = gMappings[--gMapped];
    return r;
  }
  fail("munmap of memory that was not mapped");
}

namespace {

// ---- the scratch directory

// Names in the current directory, without "." and "..".
std::vector<std::string> listHere() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (!d) fail("opendir: %s", strerror(errno));
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  // By name: the order a directory lists its entries in is the file system's, not a result.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes everything below the current directory. It descends with chdir, so trees deeper
// than a path can name (directory entries of 64 KiB names) go as well. Not `strict`, it
// passes over what it cannot remove: another process may be removing the same tree.
void emptyHere(bool strict = true) {
  for (const std::string& name : listHere()) {
    if (unlink(name.c_str()) == 0) continue;
    if (chdir(name.c_str()) != 0) {
      if (strict) fail("cannot enter %s: %s", name.c_str(), strerror(errno));
      continue;
    }
    emptyHere(strict);
    if (chdir("..") != 0) fail("chdir ..: %s", strerror(errno));
    if (rmdir(name.c_str()) != 0 && strict) fail("rmdir %s: %s", name.c_str(), strerror(errno));
  }
}

void enter(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) fail("chdir %s: %s", dir.c_str(), strerror(errno));
}

// Every directory of the chain holds exactly the next one, and the root the input too.
// The destination holds a link out of it before every run, "link" to a directory beside the
// chain: nothing may ever be written through it (the seeds and the dictionary name it).
constexpr const char* kTrap = "trap";
constexpr const char* kTrapLink = "link";

void plantLink() {
  std::string target = gRoot + "/" + kTrap;
  if (symlink(target.c_str(), kTrapLink) != 0) fail("symlink %s: %s", target.c_str(), strerror(errno));
}

void checkNothingOutside() {
  std::string dir = gRoot;
  for (size_t i = 0; i < gChain.size(); i++) {
    enter(dir);
    std::vector<std::string> names = listHere();
    std::vector<std::string> want = {gChain[i]};
    if (i == 0) want.push_back("in.zip");
    if (i == 0) want.push_back(kTrap);
    bool ok = names.size() == want.size();
    for (const std::string& n : names) {
      bool known = false;
      for (const std::string& w : want) known = known || n == w;
      ok = ok && known;
    }
    if (!ok) {
      std::string seen;
      for (const std::string& n : names) seen += " '" + n + "'";
      fail("something was created outside the scratch directory, in %s:%s", dir.c_str(), seen.c_str());
    }
    dir += "/" + gChain[i];
  }
  struct stat st;
  if (lstat(gScratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("the scratch directory was replaced");
  enter(gRoot + "/" + kTrap);
  if (!listHere().empty()) fail("something was written through the link the destination held");
}

int openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) fail("opendir /proc/self/fd: %s", strerror(errno));
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Where a run's messages go: nowhere, or (for the differential target) a file read back.
int gMessagesFd = -1;

// One run of the tool on the input, in the scratch directory, with its messages discarded
// (or kept in gMessagesFd). `option` (options parted by spaces) goes before the flag.
int runMode(const char* mode, const char* path, const char* option = nullptr) {
  std::vector<std::string> words = {"zipsieve"};
  for (const char* p = option; p && *p;) {
    const char* end = strchr(p, ' ');
    words.emplace_back(p, end ? static_cast<size_t>(end - p) : strlen(p));
    p = end ? end + 1 : p + strlen(p);
  }
  words.emplace_back(mode);
  words.emplace_back(path);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  fflush(stdout);
  dup2(gDevNull, 1);
  dup2(gMessagesFd >= 0 ? gMessagesFd : gDevNull, 2);
  int status = zipsieveMain(static_cast<int>(words.size()), args.data());
  fflush(stdout);
  fflush(stderr);
  dup2(gSavedOut, 1);
  dup2(gSavedErr, 2);
  return status;
}

// What a run left, as text: every path below the current directory with its kind and, for
// a file, its size and CRC-32, in a fixed order.
std::string snapshotHere(const std::string& prefix = "") {
  std::string out;
  for (const std::string& name : listHere()) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) fail("lstat %s: %s", name.c_str(), strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      out += prefix + name + "/\n";
      enter(name);
      out += snapshotHere(prefix + name + "/");
      if (chdir("..") != 0) fail("chdir ..: %s", strerror(errno));
      continue;
    }
    uint32_t crc = 0;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      static unsigned char buf[65536];  // not on the stack: a tree may be 2,000 directories deep
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) crc = crc32Update(crc, buf, static_cast<size_t>(r));
      close(fd);
    }
    char line[64];
    snprintf(line, sizeof line, " %lld %08x\n", static_cast<long long>(st.st_size), crc);
    out += prefix + name + (S_ISLNK(st.st_mode) ? " link" : "") + line;
  }
  return out;
}

struct Checked {
  int status;
  std::string tree;
  std::string messages;  // kept by the differential target only
};

Checked runChecked(const char* mode, const char* option = nullptr) {
  int fds = openFds();
  size_t before = gLive;
  gPeak = gLive;
  gCounting = true;
  enter(gScratch);
  plantLink();
  if (gMessagesFd >= 0 && (ftruncate(gMessagesFd, 0) != 0 || lseek(gMessagesFd, 0, SEEK_SET) != 0))
    fail("cannot empty the messages file: %s", strerror(errno));
  int status = runMode(mode, gInput.c_str(), option);
  if (fchdir(gRootFd) != 0) fail("fchdir: %s", strerror(errno));
  gCounting = false;
  // The status says whether everything came out whole.
  if (status != 0 && status != 1) fail("mode %s: status %d for an archive that opened", mode, status);
  if (gMapped != 0) fail("mode %s: %d mapping(s) left after the run", mode, gMapped);
  if (gPeak - before > kHeapAllowance) fail("mode %s: the heap grew by %zu bytes during a run", mode, gPeak - before);
  if (openFds() != fds) fail("mode %s: a file descriptor was left open", mode);
  checkNothingOutside();
  enter(gScratch);
  Checked result{status, snapshotHere(), ""};
  if (gMessagesFd >= 0) {
    char buf[4096];
    for (ssize_t r, at = 0; (r = pread(gMessagesFd, buf, sizeof buf, at)) > 0; at += r) result.messages.append(buf, r);
  }
  emptyHere();
  if (fchdir(gStartFd) != 0) fail("fchdir: %s", strerror(errno));
  return result;
}

void removeRoot() {
  if (gRoot.empty() || fchdir(gRootFd) != 0) return;
  emptyHere();
  if (fchdir(gStartFd) == 0) rmdir(gRoot.c_str());
}

std::string tempBase() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Scratch roots are named after the fuzzing process; those of processes that are gone (the
// fork mode ends its workers with a signal) are removed when the next one starts.
void removeStaleRoots(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    int pid = 0;
    if (sscanf(e->d_name, "zipsieve-fuzz-%d-", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(base + "/" + e->d_name);
  }
  closedir(d);
  for (const std::string& dir : stale) {
    if (chdir(dir.c_str()) != 0) continue;
    emptyHere(false);
    if (fchdir(gStartFd) == 0) rmdir(dir.c_str());
  }
}

// Whether the tool knows the recovery mode: its usage text answers an unknown flag, and a
// known one gets as far as opening the (missing) archive.
bool knowsMode(const char* mode) {
  std::string probe = gRoot + "/probe";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open %s: %s", probe.c_str(), strerror(errno));
  char prog[] = "zipsieve";
  std::string flag = mode;
  std::string missing = gRoot + "/missing.zip";
  char* argv[] = {prog, flag.data(), missing.data(), nullptr};
  dup2(fd, 2);
  zipsieveMain(3, argv);
  dup2(gSavedErr, 2);
  char text[512] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  unlink(probe.c_str());
  return n > 0 && strstr(text, "Can't open") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gStartFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gStartFd < 0) fail("open .: %s", strerror(errno));
  gSavedOut = dup(1);
  gSavedErr = dup(2);
  gDevNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (gSavedOut < 0 || gSavedErr < 0 || gDevNull < 0) fail("cannot set up the standard streams");
  // Sanitizer reports must be seen even while the tool's messages are discarded.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(gSavedErr)));
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  // A password for encrypted entries, so that their decryption is fuzzed too and no run ever
  // stops to ask for one on the terminal (one set outside, for a corpus of encrypted
  // archives, is kept).
  setenv("ZIPSIEVE_PASSWORD", "fuzz", 0);

  std::string base = tempBase();
  removeStaleRoots(base);
  std::string tmpl = base + "/zipsieve-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) fail("mkdtemp: %s", strerror(errno));
  gRoot = tmpl;
  gRootFd = open(gRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gRootFd < 0) fail("open %s: %s", gRoot.c_str(), strerror(errno));
  gInput = gRoot + "/in.zip";
  std::string dir = gRoot;
  for (int i = 0; i <= kSentinelDepth; i++) {
    gChain.push_back(i < kSentinelDepth ? "s" + std::to_string(i) : "scratch");
    dir += "/" + gChain.back();
    if (mkdir(dir.c_str(), 0700) != 0) fail("mkdir %s: %s", dir.c_str(), strerror(errno));
  }
  gScratch = dir;
  if (mkdir((gRoot + "/" + kTrap).c_str(), 0700) != 0) fail("mkdir trap: %s", strerror(errno));
  gRecoverMode = knowsMode("r");
#ifdef ZIPSIEVE_FUZZ_DIFFERENTIAL
  gMessagesFd = open(gRoot.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (gMessagesFd < 0) fail("cannot make the messages file: %s", strerror(errno));
#endif
  atexit(removeRoot);
  return 0;
}

namespace {

// An input that starts with kPadMagic stands for a larger archive: a count, that many
// insertions of 8 bytes each (offset and length, 24 bits each, little-endian, and a byte),
// then the archive; each insertion puts `length` copies of the byte at `offset` of the
// archive as built so far. So a small input can reach past the reader's read-ahead block
// and its peek window, which lie far beyond the inputs the fuzzer makes by itself.
constexpr char kPadMagic[] = "ZSPAD";
constexpr size_t kPadMagicLen = sizeof kPadMagic - 1;
constexpr size_t kPadBudget = 768 * 1024;  // bytes inserted into one input, at most

std::vector<uint8_t> expand(const uint8_t* data, size_t size) {
  if (size < kPadMagicLen + 1 || memcmp(data, kPadMagic, kPadMagicLen) != 0) return {data, data + size};
  size_t count = data[kPadMagicLen];
  const uint8_t* rec = data + kPadMagicLen + 1;
  size_t head = kPadMagicLen + 1 + 8 * count;
  if (head > size) return {data, data + size};
  std::vector<uint8_t> out(data + head, data + size);
  size_t budget = kPadBudget;
  for (size_t i = 0; i < count; i++, rec += 8) {
    size_t at = rec[0] | rec[1] << 8 | static_cast<size_t>(rec[2]) << 16;
    size_t len = rec[3] | rec[4] << 8 | static_cast<size_t>(rec[5]) << 16;
    if (at > out.size()) at = out.size();
    if (len > budget) len = budget;
    budget -= len;
    out.insert(out.begin() + static_cast<long>(at), len, rec[6]);
  }
  return out;
}

}  // namespace

#ifdef ZIPSIEVE_FUZZ_DIFFERENTIAL
namespace {

// The differential target: deflate decoded first by ISA-L (kept once the CRC-32 proves it),
// and entries decoded ahead of the walk by eight threads, must leave what zlib alone on one
// thread leaves, files, messages and status, in every mode (d, r and t). The one
// difference allowed: a Huffman code that does not fill its code space, which zlib refuses
// and ISA-L decodes; the fast path keeps such an entry when its CRC-32 and size prove it.
bool zlibRefusesAnIncompleteCode(const std::string& messages) {
  for (const char* m : {"invalid literal/lengths set", "invalid distances set", "invalid code lengths set"})
    if (messages.find(m) != std::string::npos) return true;
  return false;
}

void compareFastWithZlib() {
  for (const char* mode : {"d", "r", "t"}) {
    Checked fast = runChecked(mode, "--threads=8");
    Checked zlib = runChecked(mode, "--zlib-only --threads=1");
    if (fast.status == zlib.status && fast.tree == zlib.tree && fast.messages == zlib.messages) continue;
    if (zlibRefusesAnIncompleteCode(zlib.messages)) continue;
    fail("mode %s: the fast path and zlib alone differ\nfast (status %d):\n%s%s\nzlib alone (status %d):\n%s%s", mode,
         fast.status, fast.messages.c_str(), fast.tree.c_str(), zlib.status, zlib.messages.c_str(), zlib.tree.c_str());
  }
}

}  // namespace
#endif

namespace {

// The report of a run: its summary gives the run's status, a status 0 run has only intact
// entries, and every entry said to be intact under a plain name is in the tree.
void checkReport(const Checked& r, const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) fail("the report %s was not made", path.c_str());
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  unlink(path.c_str());
  const std::string tree = "\n" + r.tree;
  bool summary = false;
  auto field = [](const std::string& line, const char* key) {
    size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    at += strlen(key);
    return line.substr(at, line.find('"', at) - at);
  };
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) fail("the report's last line is cut:\n%s", text.c_str());
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("{\"summary\":true", 0) == 0) {
      std::string want = ",\"status\":" + std::to_string(r.status) + ",";
      if (line.find(want) == std::string::npos) fail("the report's summary does not give status %d:\n%s", r.status, line.c_str());
      summary = true;
      continue;
    }
    std::string outcome = field(line, "\"outcome\":\"");
    if (r.status == 0 && outcome != "intact") fail("a status 0 run reports an entry %s:\n%s", outcome.c_str(), line.c_str());
    std::string written = field(line, "\"written_as\":\"");
    // A name that is not UTF-8 comes as its bytes in hex too.
    const std::string hexName = field(line, "\"written_hex\":\"");
    if (!hexName.empty()) {
      written.clear();
      for (size_t i = 0; i + 1 < hexName.size(); i += 2)
        written += static_cast<char>(std::stoi(hexName.substr(i, 2), nullptr, 16));
    }
    if (outcome != "intact" || written.empty() || written.find('\\') != std::string::npos) continue;
    // The name as the tool used it; the file system reads "a//b" and "a/./b" as "a/b".
    std::string path;
    for (size_t i = 0; i < written.size(); i++) {
      if (written[i] == '/' && (path.empty() || path.back() == '/')) continue;
      if (written[i] == '.' && (path.empty() || path.back() == '/') && (i + 1 == written.size() || written[i + 1] == '/')) {
        i++;
        continue;
      }
      path += written[i];
    }
    written = path;
    if (written.empty()) continue;
    bool dir = written.back() == '/';
    if (tree.find("\n" + written + (dir ? "\n" : " ")) == std::string::npos)
      fail("the report says %s came out intact, the tree does not hold it:\n%s", written.c_str(), r.tree.c_str());
  }
  if (!summary) fail("the report has no summary:\n%s", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> archive = expand(data, size);
  int fd = open(gInput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open %s: %s", gInput.c_str(), strerror(errno));
  for (size_t done = 0; done < archive.size();) {
    ssize_t w = write(fd, archive.data() + done, archive.size() - done);
    if (w <= 0) fail("write %s: %s", gInput.c_str(), strerror(errno));
    done += static_cast<size_t>(w);
  }
  close(fd);
#ifdef ZIPSIEVE_FUZZ_DIFFERENTIAL
  compareFastWithZlib();
  return 0;
#endif
  Checked d = runChecked("d");
  runChecked("h");
  if (!gRecoverMode) return 0;
  // Recovery checks every entry's CRC-32: where extraction says the archive came out whole,
  // recovery must agree and leave the same tree.
  const std::string report = gRoot + ".report";
  const std::string option = "--report=" + report;
  Checked r = runChecked("r", option.c_str());
  checkReport(r, report);
  if (d.status == 0 && (r.status != 0 || r.tree != d.tree))
    fail("extraction says whole (status 0), recovery says status %d\nd:\n%s\nr:\n%s", r.status, d.tree.c_str(),
         r.tree.c_str());
  return 0;
}
