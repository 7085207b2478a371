// Verdicts a script can rely on: the exit status of every outcome in every mode, the CRC-32
// and size checks, names shown safely, and an output tree that is never written through a
// symbolic link, by two runs at once, or left half-written by a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e.h"

namespace zt {
namespace {

// The files of a tree that a run leaves under a temporary name: none, ever, once it ended.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(".zipsieve-", 0) == 0) found.push_back(e.path().string());
  return found;
}

struct StatusCase {
  std::string name;
  std::string archive;  // "" with `path` for an archive that is not a file of bytes
  int d, h, r;          // the status of each mode
  std::string path = "";
};

TEST(Trust, ExitStatusOfEachOutcomeInEachMode) {
  const std::string a = "alpha", b = textData(3000, 70);
  auto two = [&](const EntryOpts& second) { return ZipBuilder().stored("a", a).entry("b", b, second).finish().bytes(); };
  EntryOpts badCrc = opts(8);
  badCrc.crc = crc32Of(b) ^ 0x100;
  EntryOpts damagedStored = opts(0);
  damagedStored.stored = b.substr(0, 1000) + "X" + b.substr(1001);
  EntryOpts unknown = opts(98);
  unknown.stored = randomData(200, 71);
  std::string sound = two(opts(8));
  std::string firstOnly = ZipBuilder().stored("a", a).bytes();
  Scratch dirs;
  const StatusCase cases[] = {
      {"sound archive", sound, 0, 0, 0},
      {"bytes after the end record", sound + "trailing garbage", 0, 0, 0},
      {"a few bytes after the end record", sound + "PK", 0, 0, 0},
      {"cut at an entry boundary", firstOnly, 1, 1, 1},  // check mode reads the 12 bytes after it
      {"cut inside an entry", sound.substr(0, firstOnly.size() + 30 + 1 + 100), 1, 0, 1},
      {"no central directory", ZipBuilder().stored("a", a).deflated("b", b).bytes(), 1, 0, 1},
      {"damaged stored data", two(damagedStored), 1, 0, 1},
      {"deflated data whose CRC-32 differs", two(badCrc), 1, 0, 1},
      {"the first entry damaged", ZipBuilder().entry("b", b, badCrc).finish().bytes(), 1, 1, 1},
      {"a method the tool does not decode", two(unknown), 1, 0, 1},
      {"an encrypted entry", two(opts(8, 1)), 1, 0, 1},
      {"an empty file whose CRC-32 is not 0", ZipBuilder().entry("e", "", [] {
         EntryOpts o = opts(0);
         o.crc = 7;
         return o;
       }()).finish().bytes(), 1, 1, 1},
      {"an unknown record in the middle", firstOnly + "JUNKJUNK" + ZipBuilder().deflated("b", b).finish().bytes(), 1, 0,
       1},
      {"a text file", "this is not an archive\n", 1, 1, 1},
      {"an empty file", "", 1, 1, 1},
      {"a directory", "", 1, 1, 1, dirs.dir().string()},
      {"an archive that cannot be opened", "", 255, 255, 255, (dirs / "missing.zip").string()},
  };
  for (const StatusCase& c : cases) {
    for (const char* mode : {"d", "h", "r"}) {
      SCOPED_TRACE(c.name + ", mode " + mode);
      Scratch s;
      std::string path = c.path.empty() ? archiveFile(s, c.archive) : c.path;
      RunResult r = runZipsieve(s / "x", {mode, path});
      EXPECT_EQ(r.status, mode[0] == 'd' ? c.d : mode[0] == 'h' ? c.h : c.r) << r.err;
    }
  }
}

TEST(Trust, ChecksNameEveryDamagedEntry) {
  const std::string text = textData(4000, 72);
  EntryOpts badCrc = opts(8);
  badCrc.crc = 0xdeadbeef;
  EntryOpts storedBadCrc = opts(0);
  storedBadCrc.crc = 0xdeadbeef;
  EntryOpts overDeclared = opts(8);
  overDeclared.uncompSize = 1000;
  EntryOpts storedOver = opts(0);
  storedOver.uncompSize = 1000;
  EntryOpts underDeclared = opts(8);
  underDeclared.uncompSize = 5000;
  const std::string crcLine = "[extract*.cpp,#]CRC-32 error: the archive says deadbeef, the data gives " + crcHex(text);
  const Case cases[] = {
      {"deflated data whose CRC-32 differs: kept as written, named",
       ZipBuilder().entry("a.txt", text, badCrc).stored("t", "t").finish().bytes(), {{"a.txt", text}, {"t", "t"}},
       crcLine + "[a.txt]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"stored data whose CRC-32 differs",
       ZipBuilder().entry("a.txt", text, storedBadCrc).stored("t", "t").finish().bytes(), {{"a.txt", text}, {"t", "t"}},
       progress("a.txt", 4002, 4000) + crcLine + "[a.txt]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"deflated data past the declared size stops there",
       ZipBuilder().entry("a.txt", text, overDeclared).stored("t", "t").finish().bytes(),
       {{"a.txt", text.substr(0, 1000)}, {"t", "t"}},
       "[extract*.cpp,#]More data than declared, stopped at 1000 bytes[a.txt]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"stored data past the declared size stops there",
       ZipBuilder().entry("a.txt", text, storedOver).stored("t", "t").finish().bytes(),
       {{"a.txt", text.substr(0, 1000)}, {"t", "t"}},
       progress("a.txt", 4002, 1000) + "[extract*.cpp,#]More data than declared, stopped at 1000 bytes[a.txt]\n" +
           progress("t", 3, 1) + kEnd,
       "", 1},
      {"less data than declared",
       ZipBuilder().entry("a.txt", text, [&] {
         EntryOpts o = underDeclared;
         return o;
       }()).stored("t", "t").finish().bytes(),
       {{"a.txt", text}, {"t", "t"}},
       "[extract*.cpp,#]Less data than declared: 4000 of 5000 bytes[a.txt]\n" + progress("t", 3, 1) + kEnd, "", 1},
  };
  for (const Case& c : cases) expectCase(c);
}

// A deflate stream of `mib` MiB of zeros whose header declares 1 MiB: the declared size bounds
// it in every mode, and the output limit bounds a run whatever the headers say.
TEST(Trust, ZipBombsMeetTheirBounds) {
  std::string zeros(8 << 20, '\0');
  EntryOpts declared = opts(8);
  declared.uncompSize = 1 << 20;
  std::string sized = ZipBuilder().entry("bomb", zeros, declared).stored("t", "t").finish().bytes();
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    Outcome o = runOn(sized, mode);
    EXPECT_EQ(o.run.status, 1);
    EXPECT_EQ(o.files["bomb"].size(), 1u << 20);
    EXPECT_EQ(o.files["t"], "t");
    EXPECT_NE(o.run.err.find("More data than declared, stopped at 1048576 bytes[bomb]"), std::string::npos) << o.run.err;
  }
  std::string streamed = ZipBuilder().entry("bomb", zeros, streamedOpts(8)).stored("t", "t").finish().bytes();
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(std::string("streamed, ") + mode);
    Scratch s;
    RunResult r = runZipsieve(s / "x", {"--max-output=2M", mode, archiveFile(s, streamed)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::file_size(s / "x" / "bomb"), 2u << 20);
    EXPECT_FALSE(fs::exists(s / "x" / "t"));  // the run stops at the limit
    EXPECT_NE(r.err.find("Output limit of 2097152 bytes reached, the run stops[bomb]"), std::string::npos) << r.err;
  }
}

TEST(Trust, NamesAreShownEscapedAndFilesKeepTheirNames) {
  const std::string retitle = "\x1b]0;PWNED\x07\x1b[2Jx";
  const std::string forged = "a\nRecovered: 9 entries intact, 0 damaged, 0 bytes skipped\r";
  const std::string latin1 = "caf\xe9";
  const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e";
  const std::string del = "rub\x7fout";  // DEL erases the character before it on some terminals
  Outcome o = runOn(ZipBuilder()
                        .stored(retitle, "1")
                        .stored(forged, "2")
                        .entry(latin1, "3", opts(0, 0x0800))
                        .stored(utf8, "4")
                        .stored(del, "5")
                        .finish()
                        .bytes());
  EXPECT_EQ(o.run.err, progress("\\x1b]0;PWNED\\x07\\x1b[2Jx", 3, 1) +
                           progress("a\\x0aRecovered: 9 entries intact, 0 damaged, 0 bytes skipped\\x0d", 3, 1) +
                           progress("caf\\xe9", 3, 1) + progress(utf8, 3, 1) + progress("rub\\x7fout", 3, 1) + kEnd);
  EXPECT_EQ(o.files, (Tree{{retitle, "1"}, {forged, "2"}, {latin1, "3"}, {utf8, "4"}, {del, "5"}}));
}

// Streaming writers that know the sizes put them in the local header and still set flag bit
// 3: the CRC-32 in the header is 0 and the real one is in the descriptor after the data.
TEST(Trust, SizesInTheHeaderAndTheCrcInTheDescriptor) {
  const std::string text = textData(6000, 73), bin = randomData(2000, 74);
  auto layout = [&](bool signature, const std::string& storedData) {
    EntryOpts deflated = opts(8, 0x0008);
    deflated.crc = 0;
    deflated.descriptor = true;
    deflated.descriptorSig = signature;
    EntryOpts stored = deflated;
    stored.method = 0;
    stored.stored = storedData;
    return ZipBuilder().entry("t.txt", text, deflated).entry("b.bin", bin, stored).stored("z", "z").finish().bytes();
  };
  std::string damaged = bin;
  damaged[1000] ^= 1;
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature ? "descriptors with signature" : "descriptors without signature");
    Tree whole = {{"t.txt", text}, {"b.bin", bin}, {"z", "z"}};
    Outcome d = runOn(layout(signature, bin), "d");
    EXPECT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_EQ(d.files, whole);
    Outcome r = runOn(layout(signature, bin), "r");
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.err, progress("b.bin", 2002, 2000) + progress("z", 3, 1) +
                             "[zuroz.cpp,#]Recovered: 3 entries intact, 0 damaged, 0 bytes skipped\n");
    Outcome dd = runOn(layout(signature, damaged), "d");
    EXPECT_EQ(dd.run.status, 1);
    EXPECT_NE(dd.run.err.find("CRC-32 error: the archive says " + crcHex(bin) + ", the data gives " + crcHex(damaged) +
                              "[b.bin]"),
              std::string::npos)
        << dd.run.err;
    EXPECT_EQ(dd.files["z"], "z");
    Outcome rd = runOn(layout(signature, damaged), "r");
    EXPECT_EQ(rd.run.status, 1);
    EXPECT_NE(rd.run.err.find("Damaged entry, CRC-32 differs[b.bin]"), std::string::npos) << rd.run.err;
    EXPECT_NE(rd.run.err.find("Recovered: 2 entries intact, 1 damaged, 0 bytes skipped"), std::string::npos);
  }
}

TEST(Trust, RecoveryOfStreamedEntries) {
  const std::string text = textData(200000, 75);
  std::string cut = ZipBuilder().stored("a", "a").entry("big.txt", text, streamedOpts(8)).bytes();
  cut.resize(cut.size() * 6 / 10);
  Outcome c = runOn(cut, "r");
  EXPECT_EQ(c.run.status, 1);
  ASSERT_EQ(c.files.count("big.txt"), 1u);  // what was decoded before the cut is kept
  EXPECT_GT(c.files["big.txt"].size(), 0u);
  EXPECT_EQ(text.compare(0, c.files["big.txt"].size(), c.files["big.txt"]), 0);
  EXPECT_NE(c.run.err.find("Damaged entry, data cut short[big.txt]"), std::string::npos) << c.run.err;
  EXPECT_NE(c.run.err.find("Archive ends before its end record, at offset " + std::to_string(cut.size())),
            std::string::npos);

  // A stray byte after a stored streamed entry's descriptor: the entry still ends there, and
  // the byte is a skipped span.
  ZipBuilder z;
  z.entry("s.bin", randomData(3000, 76), streamedOpts(0, false));
  size_t strayAt = z.size();
  z.raw("!").stored("after", "after").finish();
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    Scratch s;
    std::string path = archiveFile(s, z.bytes());
    RunResult r = runZipsieve(s / "x", {"r", pipe ? "/dev/stdin" : path}, path, pipe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readTree(s / "x"), (Tree{{"s.bin", randomData(3000, 76)}, {"after", "after"}}));
    EXPECT_NE(r.err.find("Skipped 1 bytes at offset " + std::to_string(strayAt)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Recovered: 2 entries intact, 0 damaged, 1 bytes skipped"), std::string::npos) << r.err;
  }
}

// Links already in the destination are never followed: an entry whose path crosses one is
// refused (the walk goes on), and a link where a file goes is replaced by the file.
TEST(Trust, SymbolicLinksInTheDestination) {
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    Scratch s;
    fs::create_directory(s / "outside");
    writeFile(s / "target", "untouched");
    fs::create_directory_symlink("../outside", s / "x" / "link");
    fs::create_symlink("../target", s / "x" / "f");
    std::string path = archiveFile(
        s, ZipBuilder().stored("link/victim.txt", "v").dir("link/sub/").stored("f", "new").stored("t", "t").finish().bytes());
    RunResult r = runZipsieve(s / "x", {mode, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(s / "outside"));
    EXPECT_EQ(readFile(s / "target"), "untouched");
    EXPECT_FALSE(fs::is_symlink(s / "x" / "f"));
    EXPECT_EQ(readFile(s / "x" / "f"), "new");
    EXPECT_EQ(readFile(s / "x" / "t"), "t");
    std::string err = maskLines(r.err);
    EXPECT_NE(err.find("[extract*.cpp,#]Symbolic link in the path, not extracted[link/victim.txt]\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[extract*.cpp,#]Symbolic link in the path, not extracted[link/sub/]\n"), std::string::npos);
    EXPECT_TRUE(leftovers(s / "x").empty());
  }
}

// A link at any depth of an entry's directory path is refused, not only at its first
// component: the entry is named, nothing is written through the link, the walk goes on.
TEST(Trust, SymbolicLinksDeepInThePath) {
  struct {
    std::string linkAt;  // made in the destination, pointing outside it
    std::string entry;
  } cases[] = {
      {"a", "a/f"},
      {"a/b", "a/b/f"},
      {"a/b/c", "a/b/c/d/f"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"d", "r"}) {
      SCOPED_TRACE(c.entry + " " + mode);
      Scratch s;
      fs::create_directory(s / "outside");
      fs::create_directories((s / "x" / c.linkAt).parent_path());
      fs::create_directory_symlink(s / "outside", s / "x" / c.linkAt);
      std::string path = archiveFile(s, ZipBuilder().stored(c.entry, "v").stored("t", "t").finish().bytes());
      RunResult r = runZipsieve(s / "x", {mode, path});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(fs::is_empty(s / "outside"));
      EXPECT_EQ(readFile(s / "x" / "t"), "t");
      const std::string said = "[extract*.cpp,#]Symbolic link in the path, not extracted[" + c.entry + "]\n";
      EXPECT_EQ(maskLines(r.err), std::string(mode) == "d" ? said + progress("t", 3, 1) + kEnd
                                                          : said + "[extract*.cpp,#]Damaged entry, not extracted[" +
                                                                c.entry + "]\n" + progress("t", 3, 1) +
                                                                "[zuroz.cpp,#]Recovered: 1 entries intact, 1 damaged, 0 bytes skipped\n");
    }
  }
}

// Modes from the central directory are set through paths opened without following links,
// to the last component too: when an earlier entry of the same name became a link, a later
// entry's mode does not reach the file it points to.
TEST(Trust, ModesNeverThroughALink) {
  auto unixEntry = [](mode_t mode) {
    EntryOpts o;
    o.method = 0;
    o.externalAttrs = static_cast<uint32_t>(mode) << 16;
    return o;
  };
  const std::string target = "../outside.txt";
  std::string archive = ZipBuilder()
                            .entry("l", target, unixEntry(S_IFLNK | 0777))
                            .entry("l", target, unixEntry(S_IFREG | 0700))
                            .entry("d/", "", unixEntry(S_IFDIR | 0755))
                            .entry("d/m", target, unixEntry(S_IFLNK | 0777))
                            .entry("d/m", target, unixEntry(S_IFREG | 0600))
                            .finish()
                            .bytes();
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    Scratch s;
    writeFile(s / "outside.txt", "outside");
    fs::permissions(s / "outside.txt", fs::perms(0644));
    fs::create_directory(s / "x" / "d");
    RunResult r = runZipsieve(s / "x", {mode, archiveFile(s, archive)});
    struct stat st;
    ASSERT_EQ(stat((s / "outside.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << r.err;
    EXPECT_EQ(readFile(s / "outside.txt"), "outside");
    EXPECT_TRUE(leftovers(s / "x").empty());
  }
}

TEST(Trust, DirectoriesThatCannotBeMade) {
  std::string deep;  // a path longer than the system takes, though each component is short
  while (deep.size() < 4200) deep += "a/";
  std::string archive = ZipBuilder()
                            .stored("f", "f")
                            .dir("f/g/")
                            .dir(std::string(300, 'd') + "/")
                            .dir(deep)
                            .stored("t", "t")
                            .finish()
                            .bytes();
  Outcome d = runOn(archive, "d");
  EXPECT_EQ(d.run.status, 1);
  EXPECT_NE(d.run.err.find("[extract*.cpp,#]Cannot make the directory: Not a directory[f/g/]\n"), std::string::npos)
      << d.run.err;
  EXPECT_NE(d.run.err.find("Cannot make the directory: File name too long"), std::string::npos);
  EXPECT_EQ(d.files, (Tree{{"f", "f"}, {"t", "t"}}));
  Outcome r = runOn(archive, "r");
  EXPECT_EQ(r.run.status, 1);
  EXPECT_NE(r.run.err.find("Damaged entry, not written[f/g/]"), std::string::npos) << r.run.err;
  EXPECT_NE(r.run.err.find("Recovered: 2 entries intact, 3 damaged, 0 bytes skipped"), std::string::npos);
}

// A 256 KiB tmpfs below a scratch directory, unmounted at the end; empty where it cannot be
// had (not root, or no mount allowed here).
struct SmallFileSystem {
  explicit SmallFileSystem(const Scratch& s) : dir(s / "small") {
    fs::create_directory(dir);
    mounted = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
  fs::path dir;
  bool mounted = false;
};

// A full file system: every failure is named with the system's reason, and the run fails.
TEST(Trust, FullFileSystem) {
  Scratch s;
  SmallFileSystem fsys(s);
  if (!fsys.mounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root)";
  const fs::path& small = fsys.dir;
  ZipBuilder z;
  for (int i = 0; i < 40; i++) z.stored(std::string("f").append(std::to_string(i)), randomData(16384, 80 + i));
  std::string path = archiveFile(s, z.finish().bytes());
  // The run's messages are kept beside its working directory: that must not be the full file
  // system, or the messages are lost with the space (entries decoded ahead can take it all
  // before the first line is said). The tree goes into the full one as the output directory.
  fs::path cwd = s / "run" / "here";
  fs::create_directories(cwd);
  for (const std::string mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    fs::path dir = small / mode;
    fs::create_directory(dir);
    RunResult r = runZipsieve(cwd, {mode, path, dir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(maskLines(r.err).find("[extract*.cpp,#]Write error\n[extract*.cpp,#]Cannot write the file: No space left on device[f"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(leftovers(dir).empty());
    fs::remove_all(dir);
  }
}

// A file cut by a full file system: extraction gives it no name (its temporary file goes),
// recovery keeps what was written under its name and says how much of it there is.
TEST(Trust, FullFileSystemLeavesNoCutFileUnderItsName) {
  Scratch s;
  SmallFileSystem fsys(s);
  if (!fsys.mounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root)";
  const fs::path& small = fsys.dir;
  fs::path cwd = s / "run" / "here";  // the messages stay off the full file system
  fs::create_directories(cwd);
  const std::string big = randomData(400000, 81);
  for (uint16_t method : {0, 8}) {
    std::string path =
        archiveFile(s, ZipBuilder().stored("a", "alpha").entry("big", big, opts(method)).stored("c", "c").finish().bytes());
    for (const std::string mode : {"d", "r"}) {
      SCOPED_TRACE(mode + " method " + std::to_string(method));
      fs::path dir = small / mode;
      fs::create_directory(dir);
      RunResult r = runZipsieve(cwd, {mode, path, dir.string()});
      std::string err = maskLines(r.err);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(readFile(dir / "a"), "alpha");
      if (mode == "d") {
        EXPECT_FALSE(fs::exists(dir / "big"));
        EXPECT_NE(err.find("[extract*.cpp,#]Unfinished file removed[big]\n"), std::string::npos) << err;
      } else {
        ASSERT_TRUE(fs::exists(dir / "big")) << err;
        std::string kept = readFile(dir / "big");
        EXPECT_LT(kept.size(), big.size());
        EXPECT_TRUE(kept == big.substr(0, kept.size()));
        EXPECT_NE(err.find("[extract*.cpp,#]Damaged entry, not written, cut at " + std::to_string(kept.size()) +
                           " of 400000 bytes[big]\n"),
                  std::string::npos)
            << err;
      }
      EXPECT_TRUE(leftovers(dir).empty());
      fs::remove_all(dir);
    }
  }
}

// Two runs into one directory at once: each writes its own temporary files and renames them,
// so every file is whole, whichever run renamed it last.
TEST(Trust, TwoRunsIntoOneDirectory) {
  std::string big = randomData(40 << 20, 90);
  Scratch s;
  std::string path = archiveFile(s, ZipBuilder().stored("big", big).deflated("small", textData(5000)).finish().bytes());
  auto run = [&] { return spawnZipsieve(s / "x", {"d", path}); };
  auto first = std::async(std::launch::async, run);
  RunResult second = run();
  EXPECT_EQ(first.get().status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(readFile(s / "x" / "big") == big);
  EXPECT_EQ(readFile(s / "x" / "small"), textData(5000));
  EXPECT_TRUE(leftovers(s / "x").empty());
}

// A signal in the middle of an entry removes its unfinished file and says so.
TEST(Trust, InterruptedRunLeavesOnlyWholeEntries) {
  if (zipsieveWrapped()) GTEST_SKIP() << "the signal would go to the checker";
  std::string big = randomData((32 << 20) + (1 << 20), 91);
  std::string archive = ZipBuilder().stored("done", "done").stored("big", big).finish().bytes();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Scratch s;
    fs::path fifo = s / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> command = zipsieveCommand({"d", fifo.string()});
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path errPath = s / "err";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || chdir((s / "x").c_str()) != 0) _exit(121);
      dup2(err, 2);
      execvp(argv[0], argv.data());
      _exit(122);
    }
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The first 32 MiB chunk of "big" and a little more: its first block is written, and the
    // run waits for the rest.
    size_t upTo = archive.size() - (1 << 19);
    for (size_t done = 0; done < upTo;) {
      ssize_t w = write(fd, archive.data() + done, upTo - done);
      ASSERT_GT(w, 0);
      done += static_cast<size_t>(w);
    }
    for (int i = 0; i < 500 && leftovers(s / "x").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(leftovers(s / "x").size(), 1u);
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(128 + WTERMSIG(st), 128 + sig);
    EXPECT_EQ(readTree(s / "x"), (Tree{{"done", "done"}}));
    EXPECT_NE(maskLines(readFile(errPath)).find("[outtree.cpp,#]Interrupted: unfinished file removed[big]\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zt
