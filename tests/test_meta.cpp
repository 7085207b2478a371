// Metadata from the central directory: which record applies to what is under a name, when
// directory modes and times are set, the output directory left alone, links that cannot be
// made, and archives of more entries than any table in memory would hold.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>

#include "e2e.h"
#include "meta.h"
#include "outtree.h"

namespace zt {
namespace {

mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}
const mode_t kMask = currentUmask();
const unsigned kFileDefault = 0666 & ~kMask;
const unsigned kDirDefault = 0777 & ~kMask;

std::string octal(unsigned mode) {
  char b[8];
  snprintf(b, sizeof b, "%04o", mode & 07777);
  return b;
}

// Long contents and targets are shown by their length.
std::string shown(const std::string& s) { return s.size() > 64 ? std::to_string(s.size()) + " bytes" : s; }

// What stands at each path below `root`: "dir MODE", "file MODE CONTENT" or "link TARGET".
Tree described(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).string();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) t[rel] = "link " + shown(fs::read_symlink(p).string());
    else if (S_ISDIR(st.st_mode)) t[rel + "/"] = "dir " + octal(st.st_mode);
    else t[rel] = "file " + octal(st.st_mode) + " " + shown(readFile(p));
  }
  return t;
}

time_t mtimeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

EntryOpts unixMode(mode_t mode, uint16_t method = 0) {
  EntryOpts o = opts(method);
  o.externalAttrs = static_cast<uint32_t>(mode) << 16;
  return o;
}
const EntryOpts kLink = unixMode(S_IFLNK | 0777);
EntryOpts file(unsigned bits, uint16_t method = 0) { return unixMode(S_IFREG | bits, method); }
EntryOpts dirMode(unsigned bits) { return unixMode(S_IFDIR | bits); }

std::string file(unsigned bits, const std::string& content) { return "file " + octal(bits) + " " + shown(content); }
std::string dirOf(unsigned bits) { return "dir " + octal(bits); }

// The archive with every central header's offset in a ZIP64 extended-information extra
// field (0xFFFFFFFF in the offset field), as writers of archives beyond 4 GiB give it.
std::string zip64Offsets(const std::string& archive) {
  const size_t central = archive.find(std::string("PK\x01\x02", 4));
  std::string out = archive.substr(0, central);
  size_t p = central;
  while (archive.compare(p, 4, std::string("PK\x01\x02", 4)) == 0) {
    auto le16At = [&](size_t at) {
      return size_t{static_cast<unsigned char>(archive[at])} | size_t{static_cast<unsigned char>(archive[at + 1])} << 8;
    };
    const size_t nameLen = le16At(p + 28), extraLen = le16At(p + 30), commentLen = le16At(p + 32);
    std::string hdr = archive.substr(p, 46);
    uint32_t offset = 0;
    memcpy(&offset, hdr.data() + 42, 4);
    hdr.replace(42, 4, le32(0xFFFFFFFF));
    hdr.replace(30, 2, le16(static_cast<uint16_t>(extraLen + 12)));
    out += hdr + archive.substr(p + 46, nameLen + extraLen) + le16(1) + le16(8) + le64(offset) +
           archive.substr(p + 46 + nameLen + extraLen, commentLen);
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out + archive.substr(p);  // the end record: its central directory's size is not read
}

struct MetaCase {
  std::string name;
  std::string archive;
  Tree want;
  std::string err = "";  // after the walk's last line
  int status = 0;
  std::vector<std::string> options = {};
  std::string outDir = "";  // the output directory given, if any
  std::function<void(const fs::path&)> before = nullptr;
  std::map<std::string, time_t> times = {};  // directories' times that must hold afterwards
};

std::string notMade(const std::string& why, const std::string& name) {
  return "[meta.cpp,#]Symbolic link not made: " + why + "[" + name + "]\n";
}

// A central record applies to the entry of its own local header, and only while that entry's
// file is the one under its name; the output directory and what -n leaves alone keep their
// metadata; a link that cannot be made is named and fails the run.
TEST(Meta, WhichRecordAppliesToWhat) {
  const time_t userTime = 1000000000;  // 2001: a time of the user's own directory
  const std::string longTarget(5000, 't'), longestTarget(4095, 'u');
  const std::string nul("a\0b", 3);
  auto existingSub = [&](const fs::path& x) {
    fs::create_directory(x / "sub");
    chmod((x / "sub").c_str(), 0700);
    const struct timespec t[2] = {{userTime, 0}, {userTime, 0}};
    utimensat(AT_FDCWD, (x / "sub").c_str(), t, 0);
  };
  const MetaCase cases[] = {
      {"a later file of a link's name stays a file",
       ZipBuilder().entry("L", "target", kLink).entry("L", "plain", file(0600)).finish().bytes(),
       {{"L", file(0600, "plain")}}},
      {"a later link of a file's name is a link",
       ZipBuilder().entry("L", "plain", file(0600)).entry("L", "target", kLink).finish().bytes(), {{"L", "link target"}}},
      {"with -n the first entry made the file, and its link record applies",
       ZipBuilder().entry("L", "target", kLink).entry("L", "plain", file(0600)).finish().bytes(),
       {{"L", "link target"}}, "", 0, {"-n"}},
      {"a name taken again gets the second record's mode, the default one too",
       ZipBuilder().entry("f", "one", file(0444)).entry("f", "two", file(kFileDefault, 8)).finish().bytes(),
       {{"f", file(kFileDefault, "two")}}},
      {"the same path spelt otherwise is the same name",
       ZipBuilder().entry("d/f", "one", file(0444)).entry("d/./f", "two", file(kFileDefault)).finish().bytes(),
       {{"d/", dirOf(kDirDefault)}, {"d/f", file(kFileDefault, "two")}}},
      {"the output directory keeps its mode and time",
       ZipBuilder().entry("./", "", dirMode(0777)).entry("./a", "a", file(0640)).finish().bytes(),
       {{"a", file(0640, "a")}}},
      {"a given output directory too",
       ZipBuilder().entry("./", "", dirMode(0777)).entry("a", "a", file(0640)).entry(".//", "", dirMode(0700)).finish().bytes(),
       {{"out/", dirOf(kDirDefault)}, {"out/a", file(0640, "a")}}, "", 0, {}, "out"},
      {"-n leaves an existing directory's mode and time alone",
       ZipBuilder().entry("sub/", "", dirMode(0777)).entry("top", "t", file(0600)).finish().bytes(),
       {{"sub/", dirOf(0700)}, {"top", file(0600, "t")}}, "", 0, {"-n"}, "", existingSub, {{"sub", userTime}}},
      {"an excluded directory entry sets nothing",
       ZipBuilder().entry("sub/", "", dirMode(0700)).entry("sub/f", "f", file(0600)).finish().bytes(),
       {{"sub/", dirOf(kDirDefault)}, {"sub/f", file(0600, "f")}}, "", 0, {"--exclude=sub/"}},
      {"a target of 4095 bytes is a link", ZipBuilder().entry("L", longestTarget, kLink).finish().bytes(),
       {{"L", "link 4095 bytes"}}},
      {"a target of 5000 bytes is named",
       ZipBuilder().entry("L", longTarget, kLink).entry("ok", "x", kLink).finish().bytes(),
       {{"L", file(kFileDefault, longTarget)}, {"ok", "link x"}},
       notMade("its target is longer than 4095 bytes", "L"), 1},
      {"a target holding a zero byte is named", ZipBuilder().entry("d/Z", nul, kLink).finish().bytes(),
       {{"d/", dirOf(kDirDefault)}, {"d/Z", file(kFileDefault, nul)}}, notMade("its target holds a zero byte", "d/Z"), 1},
      {"a ZIP64 central directory gives its offsets in extra fields",
       zip64Offsets(ZipBuilder().entry("x", "x", file(0600)).entry("L", "x", kLink).dir("d/").finish().bytes()),
       {{"x", file(0600, "x")}, {"L", "link x"}, {"d/", dirOf(kDirDefault)}}},
      {"an empty target is named", ZipBuilder().entry("E", "", kLink).finish().bytes(),
       {{"E", file(kFileDefault, "")}}, notMade("its target is empty", "E"), 1},
  };
  for (const MetaCase& c : cases) {
    for (const char* mode : {"d", "r"}) {
      SCOPED_TRACE(c.name + ", " + mode);
      Scratch s;
      const fs::path x = s / "x";
      if (c.before) c.before(x);
      chmod(x.c_str(), 0750);
      std::vector<std::string> args = {"-q"};  // error lines only
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(mode);
      args.push_back(archiveFile(s, c.archive));
      if (!c.outDir.empty()) args.push_back(c.outDir);
      time_t start = ::time(nullptr);
      RunResult r = runZipsieve(x, args);
      EXPECT_EQ(r.status, c.status) << r.err;
      const std::string said = maskLines(r.err);
      if (*mode == 'd') {
        EXPECT_EQ(said, c.err);
      } else {
        // Recovery's summary stays its last line, after the links that could not be made.
        const size_t summary = said.rfind("[zuroz.cpp,#]Recovered: ");
        EXPECT_TRUE(summary != std::string::npos && said.find('\n', summary) == said.size() - 1) << r.err;
        EXPECT_NE(said.find(c.err), std::string::npos) << r.err;
      }
      EXPECT_EQ(described(x), c.want);
      struct stat st;
      ASSERT_EQ(stat(x.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u) << "the destination's mode changed";
      EXPECT_GE(st.st_mtime, start - 2) << "the destination's time changed";
      if (!c.outDir.empty()) {
        EXPECT_GE(mtimeOf(x / c.outDir), start - 2);
      }
      for (const auto& [path, t] : c.times) EXPECT_EQ(mtimeOf(x / path), t) << path;
    }
  }
}

// Directory modes come last, deepest first, after every file, link and mode below them, and
// with their times: a run by a user who is not root, for whom a mode without write or search
// permission keeps everything out. As root, the run is made as nobody.
TEST(Meta, DirectoryModesComeLastDeepestFirst) {
  if (zipsieveWrapped()) GTEST_SKIP() << "the checker would run as another user";
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  EntryOpts ro = dirMode(0555), none = dirMode(0), sub = dirMode(0700);
  ro.dosDate = none.dosDate = sub.dosDate = static_cast<uint16_t>((2010 - 1980) << 9 | 6 << 5 | 15);
  std::string archive = ZipBuilder()
                            .entry("ro/", "", ro)  // as zip -ry stores a read-only tree: the directory first
                            .entry("ro/l", "f", kLink)
                            .entry("ro/f", "data", file(0600, 8))
                            .entry("none/", "", none)
                            .entry("none/sub/", "", sub)
                            .entry("none/sub/g", "g", file(0640))
                            .finish()
                            .bytes();
  Scratch s;
  const fs::path x = s / "x";
  chmod(s.dir().c_str(), 0755);
  chmod(x.c_str(), 0777);
  std::string path = archiveFile(s, archive);
  chmod(path.c_str(), 0644);
  const char* saved = getenv("ZIPSIEVE_WRAPPER");
  if (root) setenv("ZIPSIEVE_WRAPPER", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups", 1);
  RunResult r = runZipsieve(x, {"-q", "d", path});
  if (root) unsetenv("ZIPSIEVE_WRAPPER");
  if (saved) setenv("ZIPSIEVE_WRAPPER", saved, 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(maskLines(r.err), "");
  struct tm tm {};
  tm.tm_year = 110, tm.tm_mon = 5, tm.tm_mday = 15, tm.tm_isdst = -1;
  const time_t dirTime = mktime(&tm);
  // Modes and times as the run left them, then the tree opened again to be read.
  struct stat st;
  ASSERT_EQ(lstat((x / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(lstat((x / "none").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(st.st_mtime, dirTime);
  EXPECT_EQ(mtimeOf(x / "ro"), dirTime);
  chmod((x / "none").c_str(), 0700);
  EXPECT_EQ(mtimeOf(x / "none" / "sub"), dirTime);
  EXPECT_EQ(described(x), (Tree{{"ro/", dirOf(0555)},
                                {"ro/l", "link f"},
                                {"ro/f", file(0600, "data")},
                                {"none/", dirOf(0700)},
                                {"none/sub/", dirOf(0700)},
                                {"none/sub/g", file(0640, "g")}}));
  chmod((x / "ro").c_str(), 0700);  // for the scratch directory's removal
}

// An archive of `count` directory entries "d/" (their central headers after them), then
// `tail`'s entries: far more entries than the tail, made without the builder's own tables.
std::string manyEntriesThen(size_t count, const ZipBuilder& tail, size_t tailEntries) {
  const std::string name = "d/";
  const std::string local = le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0x21) + le32(0) + le32(0) +
                            le32(0) + le16(2) + le16(0) + name;
  std::string out;
  out.reserve(count * (local.size() + 46 + name.size()) + tail.size() * 2);
  for (size_t i = 0; i < count; i++) out += local;
  // The tail's local headers, moved behind the many: their central headers' offsets move too.
  const std::string& t = tail.bytes();
  const size_t centralAt = t.find(std::string("PK\x01\x02", 4));
  const size_t base = out.size();
  out += t.substr(0, centralAt);
  const size_t central = out.size();
  for (size_t i = 0; i < count; i++)
    out += le32(0x02014b50) + le16(0x0314) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0x21) + le32(0) + le32(0) +
           le32(0) + le16(2) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(static_cast<uint32_t>(i * local.size())) +
           name;
  size_t p = centralAt;
  for (size_t i = 0; i < tailEntries; i++) {
    std::string hdr = t.substr(p, 46);
    const size_t len = 46 + (hdr[28] & 0xff) + (hdr[29] & 0xff) * 256 + (hdr[30] & 0xff) + (hdr[31] & 0xff) * 256 +
                       (hdr[32] & 0xff) + (hdr[33] & 0xff) * 256;
    std::string whole = t.substr(p, len);
    uint32_t offset = static_cast<uint32_t>(tail.offsetOf(i) + base);
    whole.replace(42, 4, le32(offset));
    out += whole;
    p += len;
  }
  const uint64_t entries = count + tailEntries;
  out += le32(0x06054b50) + le16(0) + le16(0) + le16(static_cast<uint16_t>(std::min<uint64_t>(entries, 0xffff))) +
         le16(static_cast<uint16_t>(std::min<uint64_t>(entries, 0xffff))) + le32(static_cast<uint32_t>(out.size() - central)) +
         le32(static_cast<uint32_t>(central)) + le16(0);
  return out;
}

// No number of entries makes the central directory's attributes stop: a link and a mode
// after more than 2^20 entries are applied as the first ones are.
TEST(Meta, NoLimitOnTheNumberOfEntries) {
  if (zipsieveWrapped()) GTEST_SKIP() << "too slow under a checker";
  ZipBuilder tail;
  tail.entry("x", "x", file(0600)).entry("L", "x", kLink).finish();
  std::string archive = manyEntriesThen((size_t{1} << 20) + 10, tail, 2);
  Scratch s;
  RunResult r = runZipsieve(s / "x", {"-q", "d", archiveFile(s, archive)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(maskLines(r.err), "");
  EXPECT_EQ(described(s / "x"), (Tree{{"d/", dirOf(kDirDefault)}, {"x", file(0600, "x")}, {"L", "link x"}}));
}

// What the central directory pass keeps of an entry is small and does not grow with its name:
// a million entries of 188-byte names take 24 bytes each in memory, the names being on disk.
TEST(Meta, MemoryPerEntryIsBounded) {
  Scratch s;
  DirCache dirs;
  ASSERT_EQ(dirs.setRoot((s / "x").c_str()), 0);
  const size_t count = 1000000;
  std::string name = "dir/" + std::string(170, 'n');
  const size_t before = mallinfo2().uordblks;
  TreeMetadata meta;
  unsigned char fixed[42] = {};
  for (size_t i = 0; i < count; i++) {
    std::string n = name + std::to_string(10000000 + i);
    ASSERT_EQ(n.size(), 182u);
    n += ".f.txt";
    meta.noteEntry(dirs, i * 400, n.c_str());
  }
  const size_t held = mallinfo2().uordblks - before;
#if defined(__SANITIZE_ADDRESS__)
  (void)held;  // the sanitizer's allocator keeps no such account
#else
  std::cout << "memory held for " << count << " entries of 188-byte names: " << held / 1024 << " KiB\n";
  EXPECT_LT(held, size_t{28} << 20);
#endif
  for (size_t i = 0; i < count; i += 1000) {
    fixed[1] = 0;  // made by MS-DOS: nothing to apply
    uint32_t off = static_cast<uint32_t>(i * 400);
    memcpy(fixed + 38, &off, 4);
    meta.apply(fixed, sizeof fixed, false);
  }
  EXPECT_EQ(meta.unmatched(), count - count / 1000);
  EXPECT_EQ(meta.finish(dirs), 0u);
}

// The names come back as they went in, with their times, whether they went to the temporary
// file (and through its read cache, in any order) or, with no file to be had, stayed in memory.
TEST(Meta, NamesComeBackFromTheFileOrFromMemory) {
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file" : "memory");
    Scratch s;
    int root = open((s / "x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const char* tmpdir = getenv("TMPDIR");
    std::string saved = tmpdir ? tmpdir : "";
    if (!file) setenv("TMPDIR", (s / "none").c_str(), 1);
    NameStore store;
    std::vector<std::pair<uint64_t, std::string>> kept;
    for (int i = 0; i < 20000; i++) {
      std::string name = std::to_string(i);
      name.append(1, '/').append(static_cast<size_t>(i % 300), 'n');
      struct timespec t {i * 7, i % 1000};
      kept.emplace_back(store.append(file ? root : -1, name, i % 3 ? nullptr : &t), name);
    }
    if (!file) tmpdir ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
    for (size_t k = 0; k < kept.size(); k++) {
      size_t i = (k * 7919) % kept.size();  // out of order, across the cache's blocks
      std::string name;
      struct timespec t {};
      ASSERT_TRUE(store.recordAt(kept[i].first, &name, i % 3 ? nullptr : &t)) << i;
      EXPECT_EQ(name, kept[i].second);
      if (i % 3 == 0) {
        EXPECT_EQ(t.tv_sec, static_cast<time_t>(i * 7));
        EXPECT_EQ(t.tv_nsec, static_cast<long>(i % 1000));
      }
    }
    close(root);
  }
}

}  // namespace
}  // namespace zt
