// The tree as archived and the everyday operations around it: an output directory, the
// listing and test modes, modification times of files and directories.
#include <sys/stat.h>

#include <ctime>

#include "e2e.h"

namespace zt {
namespace {

// MS-DOS date and time fields for a local time.
uint16_t dosDate(int y, int m, int d) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); }
// The seconds field counts steps of two, so an odd second is lost; the times used below have even
// seconds so that they compare exactly. For example 12:30:10 gives 12 << 11 | 30 << 5 | 5, which
// is 0x63c5.
uint16_t dosTime(int h, int mi, int s) { return static_cast<uint16_t>(h << 11 | mi << 5 | s / 2); }

// Seconds since the epoch for a wall-clock time in the local zone, the zone MS-DOS fields are read
// in, since they carry none of their own. struct tm counts years from 1900 and months from 0,
// hence the two subtractions.
time_t localTime(int y, int m, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out for itself whether summer time applies; leaving the 0
  // from the initialiser would put summer dates an hour off in zones that have it.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Uses lstat, so a symbolic link reports its own time and not its target's. A missing file gives
// -1, which matches none of the times expected below, so the comparison fails instead of passing
// by chance.
time_t mtimeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// The builder writes time 0 and date 0x21; these options put other fields in their place.
EntryOpts timed(uint16_t method, uint16_t date, uint16_t time, const std::string& extra = "") {
  EntryOpts o = opts(method);
  o.extra = extra;
  o.dosDate = date;
  o.dosTime = time;
  return o;
}

TEST(Tree, OutputDirectory) {
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    Scratch s;
    // Relative to out/deeper, a ".." that was honoured would put up.txt in out/, still inside the
    // tree compared below, where it would show up as an unexpected key. The expected result drops
    // the ".." and keeps the file in the output directory.
    std::string path = archiveFile(s, ZipBuilder().stored("../up.txt", "u").stored("a/b.txt", "b").finish().bytes());
    RunResult r = runZipsieve(s / "x", {mode, path, "out/deeper"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readTree(s / "x"), (Tree{{"out/", ""}, {"out/deeper/", ""}, {"out/deeper/up.txt", "u"},
                                       {"out/deeper/a/", ""}, {"out/deeper/a/b.txt", "b"}}));
  }
  // Here "file" is a regular file, so a directory below it cannot be made. The run has to stop
  // with status 255 and that one message, unlike the status 1 that damaged entries give.
  Scratch s;
  writeFile(s / "x" / "file", "f");
  RunResult r = runZipsieve(s / "x", {"d", archiveFile(s, ZipBuilder().stored("a", "a").finish().bytes()), "file/sub"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(maskLines(r.err), "[zuroz.cpp,#]Cannot make the output directory: Not a directory[file/sub]\n");
}

TEST(Tree, OutputDirectoryKeepsTheLinkRule) {
  Scratch s;
  fs::create_directory(s / "outside");
  fs::create_directories(s / "x" / "out");
  // The target is resolved from x/out, so two steps up lead to the scratch directory and the link
  // points at the real "outside". Writing link/v.txt through it would leave v.txt there.
  fs::create_directory_symlink("../../outside", s / "x" / "out" / "link");
  std::string path = archiveFile(s, ZipBuilder().stored("link/v.txt", "v").stored("t", "t").finish().bytes());
  RunResult r = runZipsieve(s / "x", {"d", path, "out"});
  // Refusing the one entry makes the status 1 but does not end the run: t, which comes later in
  // the archive, must still be written.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(s / "outside"));
  EXPECT_EQ(readFile(s / "x" / "out" / "t"), "t");
}

// Testing decodes and checks every entry like recovery, and writes nothing.
TEST(Tree, TestModeWritesNothing) {
  const std::string text = textData(20000, 110);
  EntryOpts bad = opts(8);
  // The data itself is intact; only the recorded check value is wrong, so the entry counts as
  // damaged through the CRC-32 comparison alone.
  bad.crc = 1;
  EntryOpts tooLarge = opts(8);
  // The declared size runs 30 bytes past the real end of the deflate data, into the entry that
  // follows. Both entries must still count as intact, so the following one may not be lost to the
  // wrong size.
  tooLarge.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 30);
  // One archive with the summary line and exit status it must give. The status is 1 as soon as one
  // entry is damaged, even when others are intact.
  struct T {
    std::string name, archive, summary;
    int status;
  } cases[] = {
      {"sound", ZipBuilder().dir("d/").stored("d/s", "s").deflated("d/t", text).entry("d/z", text, streamedOpts(93)).finish().bytes(),
       "Tested: 4 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"a CRC-32 that differs", ZipBuilder().entry("a", text, bad).stored("s", "s").finish().bytes(),
       "Tested: 1 entries intact, 1 damaged, 0 bytes skipped", 1},
      {"a size too large, the check value taken from the next header",
       ZipBuilder().entry("a", text, tooLarge).stored("s", "s").finish().bytes(),
       "Tested: 2 entries intact, 0 damaged, 0 bytes skipped", 0},  // every byte of both came out
      {"cut", ZipBuilder().deflated("a", text).bytes().substr(0, 200), "Tested: 0 entries intact, 1 damaged, 0 bytes skipped",
       1},
  };
  for (const T& c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(c.name + (pipe ? ", through a pipe" : ""));
      Scratch s;
      std::string path = archiveFile(s, c.archive);
      // Each archive is read once by path and once as /dev/stdin, where the reader cannot seek
      // back; the summary and the status must be the same both ways.
      RunResult r = runZipsieve(s / "x", {"t", pipe ? "/dev/stdin" : path}, path, pipe);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Writing Uncompressed data"), std::string::npos);
      EXPECT_TRUE(fs::is_empty(s / "x"));
    }
  }
  // Picks the CRC-32 row by its position, so a row inserted before it in the table would make this
  // check run on another archive.
  Outcome bad1 = runOn(cases[1].archive, "t");
  EXPECT_NE(bad1.run.err.find("[extract*.cpp,#]Damaged entry, CRC-32 differs[a]\n"), std::string::npos);
}

TEST(Tree, ListMode) {
  const std::string text = textData(6000, 111);
  // The last three entries keep the builder's default date 0x21, which is 0 << 9 | 1 << 5 | 1, and
  // so must list as 1980-01-01 00:00. Listed times stop at the minute, so the 58 and 40 seconds
  // given here do not appear.
  std::string archive = ZipBuilder()
                            .entry("dir/", "", timed(0, dosDate(2024, 2, 29), dosTime(23, 59, 58)))
                            .entry("dir/a.txt", text, timed(8, dosDate(2001, 9, 9), dosTime(1, 46, 40)))
                            .entry("s.bin", "stored", opts(0))
                            .entry("z.txt", text, streamedOpts(93))
                            .entry("x.ppmd", "", [] {
                              // Six bytes are put in as the packed data of a method the program
                              // does not decode. The listing must still show the entry, with size
                              // 6 and length 0, and keep status 0.
                              EntryOpts o = opts(98);
                              o.stored = "opaque";
                              return o;
                            }())
                            .finish()
                            .bytes();
  const std::string compressed = std::to_string(deflateRaw(text).size());
  const std::string zstd = std::to_string(compressAs(93, text).size());
  // Formats one line, the heading included, so that columns agree. The date column has no width in
  // the format; that is why the heading passes "Modified" padded by hand to 16 characters, the
  // length of "2024-02-29 23:59".
  auto row = [](const std::string& len, const std::string& size, const std::string& method, const std::string& when,
                const std::string& name) {
    char line[200];
    snprintf(line, sizeof line, "%10s  %10s  %-9s  %s  %s\n", len.c_str(), size.c_str(), method.c_str(), when.c_str(),
             name.c_str());
    return std::string(line);
  };
  char total[200];
  // The length total is 6000 + 6 + 6000 + 0 = 12012. The directory adds nothing to either sum but
  // is counted among the 5 entries.
  snprintf(total, sizeof total, "%10zu  %10zu                               5 entries\n", size_t{6000 + 6 + 6000 + 0},
           deflateRaw(text).size() + 6 + compressAs(93, text).size() + 6);
  std::string want = row("Length", "Size", "Method", "Modified        ", "Name") +
                     "----------  ----------  ---------  ----------------  ----\n" +
                     row("0", "0", "stored", "2024-02-29 23:59", "dir/") +
                     row("6000", compressed, "deflate", "2001-09-09 01:46", "dir/a.txt") +
                     row("6", "6", "stored", "1980-01-01 00:00", "s.bin") +
                     row("6000", zstd, "zstd", "1980-01-01 00:00", "z.txt") +
                     row("0", "6", "ppmd", "1980-01-01 00:00", "x.ppmd (method not supported)") +
                     "----------  ----------                               ----\n" + total;
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    Scratch s;
    std::string path = archiveFile(s, archive);
    RunResult r = runZipsieve(s / "x", {"l", pipe ? "/dev/stdin" : path}, path, pipe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(maskLines(r.err), kEnd);
    EXPECT_TRUE(fs::is_empty(s / "x"));
  }
  Outcome cut = runOn(archive.substr(0, 200), "l");
  EXPECT_EQ(cut.run.status, 1);
}

// Modification times: the extended timestamp (0x5455) wins over NTFS times (0x000a), which win
// over the MS-DOS fields; directories get theirs once everything below them is written.
TEST(Tree, ModificationTimes) {
  const time_t unixTime = 1234567890;
  // Extended timestamp field: identifier, a length of 5, one flag byte whose lowest bit says a
  // modification time is present, then that time in four bytes.
  const std::string ut = le16(0x5455) + le16(5) + std::string("\x01", 1) + le32(static_cast<uint32_t>(unixTime));
  // NTFS times count 100-nanosecond ticks from 1601, which lies 11644473600 seconds before 1970.
  // The 5 extra ticks are half a microsecond and must disappear when the time is read back in
  // whole seconds.
  const uint64_t ntfsTicks = (static_cast<uint64_t>(unixTime) + 11644473600ULL) * 10000000ULL + 5;
  // The 32 bytes are 4 reserved, a 2-byte tag, a 2-byte size and 24 bytes of times: modification
  // first, then access and creation, left at 0 here.
  const std::string ntfs = le16(0x000a) + le16(32) + le32(0) + le16(1) + le16(24) + le64(ntfsTicks) + le64(0) + le64(0);
  // An entry with both fields: the extended timestamp is the one taken, wherever it stands.
  const std::string ntfsLater =
      le16(0x000a) + le16(32) + le32(0) + le16(1) + le16(24) + le64(ntfsTicks + 86400ULL * 10000000ULL) + le64(0) + le64(0);
  const uint16_t date = dosDate(2010, 6, 15), time = dosTime(12, 30, 10);
  const time_t dos = localTime(2010, 6, 15, 12, 30, 10);
  // In both.txt the NTFS time is a day later and stands first, so choosing it would give
  // 1234654290 instead of 1234567890. For bad-date.txt, day 40 does not fit its five bits; the
  // spill falls on a month bit already set, so the field reads month 13, day 8, and the month is
  // what makes it invalid.
  std::string archive = ZipBuilder()
                            .entry("d/", "", timed(0, date, time))
                            .entry("d/dos.txt", "dos", timed(8, date, time))
                            .entry("d/ut.txt", "ut", timed(0, date, time, ut))
                            .entry("d/ntfs.txt", "ntfs", timed(8, date, time, ntfs))
                            .entry("d/both.txt", "both", timed(8, date, time, ntfsLater + ut))
                            .entry("bad-date.txt", "x", timed(0, dosDate(2010, 13, 40), time))
                            .entry("d/streamed.txt", "st", [&] {
                              EntryOpts o = streamedOpts(8);
                              o.dosDate = date;
                              o.dosTime = time;
                              return o;
                            }())
                            .finish()
                            .bytes();
  for (const char* mode : {"d", "r"}) {
    SCOPED_TRACE(mode);
    Scratch s;
    // Taken before the run, as a lower bound: a file whose date is invalid keeps the time at which
    // it was written.
    time_t before = ::time(nullptr);
    RunResult r = runZipsieve(s / "x", {mode, archiveFile(s, archive)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mtimeOf(s / "x" / "d" / "dos.txt"), dos);
    EXPECT_EQ(mtimeOf(s / "x" / "d" / "ut.txt"), unixTime);
    EXPECT_EQ(mtimeOf(s / "x" / "d" / "ntfs.txt"), unixTime);
    EXPECT_EQ(mtimeOf(s / "x" / "d" / "both.txt"), unixTime);
    EXPECT_EQ(mtimeOf(s / "x" / "d" / "streamed.txt"), dos);
    EXPECT_EQ(mtimeOf(s / "x" / "d"), dos);  // set after the files below it were written
    EXPECT_GE(mtimeOf(s / "x" / "bad-date.txt"), before);
  }
}

}  // namespace
}  // namespace zt

namespace zt {
namespace {

// Returns the file type along with the permission bits, so callers mask with 07777. lstat keeps a
// link from being followed, and a missing file gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The upper byte of madeBy names the host system, 3 for Unix and 0 for MS-DOS, and the upper 16
// bits of the external attributes hold the Unix mode. A regular file with 0600 is 0x8180, stored
// as 0x81800000.
EntryOpts unixMode(uint16_t method, mode_t mode, uint16_t madeBy = 0x031e) {
  EntryOpts o = opts(method);
  o.madeBy = madeBy;
  o.externalAttrs = static_cast<uint32_t>(mode) << 16;
  return o;
}

// Permission bits and links come from the central directory, for entries a Unix host made,
// once every file is written; set-user-ID and the like only when asked for.
TEST(Tree, PermissionsAndLinks) {
  std::string archive = ZipBuilder()
                            .entry("bin/", "", unixMode(0, S_IFDIR | 0750))
                            .entry("bin/tool", "#!/bin/sh\n", unixMode(8, S_IFREG | 04755))
                            .entry("secret", "s", unixMode(0, S_IFREG | 0600))
                            .entry("shared/", "", unixMode(0, S_IFDIR | 01777))
                            .entry("group-tool", "g", unixMode(0, S_IFREG | 02755))
                            .entry("dos.txt", "d", unixMode(0, S_IFREG | 0600, 0x0014))  // made by MS-DOS
                            .entry("link", "bin/tool", unixMode(0, S_IFLNK | 0777))
                            .entry("abs", "/etc/passwd", unixMode(0, S_IFLNK | 0777))
                            .finish()
                            .bytes();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-setuid" : "default");
    Scratch s;
    std::vector<std::string> args = {"d", archiveFile(s, archive)};
    if (keep) args.insert(args.begin(), "--keep-setuid");
    // umask can only be read by setting it, so it is set to 0 and put back at once, before the
    // program starts and inherits it.
    mode_t mask = umask(0);
    umask(mask);
    RunResult r = runZipsieve(s / "x", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(s / "x" / "bin") & 07777, 0750u);
    EXPECT_EQ(modeOf(s / "x" / "bin" / "tool") & 07777, keep ? 04755u : 0755u);
    EXPECT_EQ(modeOf(s / "x" / "secret") & 07777, 0600u);
    // The modes from the archive apply in full, not reduced by the umask: 0777 is expected even
    // where the umask is 022. Without the option only the set-user-ID, set-group-ID and sticky
    // bits are taken off.
    EXPECT_EQ(modeOf(s / "x" / "shared") & 07777, keep ? 01777u : 0777u);
    EXPECT_EQ(modeOf(s / "x" / "group-tool") & 07777, keep ? 02755u : 0755u);
    // The 0600 recorded for this entry must be ignored because its host is not Unix; under a umask
    // of 022 the file gets 0644.
    EXPECT_EQ(modeOf(s / "x" / "dos.txt") & 07777, 0666u & ~mask);
    EXPECT_TRUE(fs::is_symlink(s / "x" / "link"));
    EXPECT_EQ(fs::read_symlink(s / "x" / "link"), "bin/tool");
    EXPECT_EQ(fs::read_symlink(s / "x" / "abs"), "/etc/passwd");  // created as the peers create it
    fs::permissions(s / "x" / "bin", fs::perms::owner_all, fs::perm_options::add);
  }
  // Cut before its central directory: regular files, default permissions, and a line.
  std::string cut = archive.substr(0, archive.find(std::string("PK\x01\x02", 4)));
  Outcome o = runOn(cut);
  EXPECT_EQ(o.run.status, 1);
  EXPECT_EQ(o.files["link"], "bin/tool");
  EXPECT_NE(o.run.err.find(kNoMetadata), std::string::npos) << o.run.err;
}

}  // namespace
}  // namespace zt

namespace zt {
namespace {

TEST(Tree, PrintMode) {
  const std::string text = textData(40000, 112);
  std::string archive = ZipBuilder()
                            .dir("d/")
                            .stored("d/a.txt", "alpha\n")
                            .deflated("d/b.txt", text)
                            .entry("c.txt", "gamma\n", streamedOpts(12))
                            .finish()
                            .bytes();
  // Rows that leave out err and status expect a clean run. A name that matches nothing adds an
  // error line and status 1, yet the entries matched by the other names are still printed.
  struct P {
    std::vector<std::string> names;
    std::string out;
    std::string err = kEnd;
    int status = 0;
  } cases[] = {
      {{}, "alpha\n" + text + "gamma\n"},
      {{"c.txt", "d/a.txt"}, "alpha\ngamma\n"},  // archive order, whatever the order asked
      {{"*.txt"}, "alpha\n" + text + "gamma\n"},
      {{"none", "c.txt"}, "gamma\n", kEnd + "[zuroz.cpp,#]No entry matches none\n", 1},
  };
  for (const P& c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.names) + (pipe ? ", through a pipe" : ""));
      Scratch s;
      std::string path = archiveFile(s, archive);
      std::vector<std::string> args = {"p", pipe ? "/dev/stdin" : path};
      args.insert(args.end(), c.names.begin(), c.names.end());
      RunResult r = runZipsieve(s / "x", args, path, pipe);
      EXPECT_EQ(r.status, c.status) << r.err;
      // Compared inside EXPECT_TRUE so that a mismatch does not print some 40000 characters twice.
      EXPECT_TRUE(r.out == c.out);
      EXPECT_EQ(maskLines(r.err), c.err);
      EXPECT_TRUE(fs::is_empty(s / "x"));
    }
  }
}

TEST(Tree, Options) {
  std::string archive =
      ZipBuilder().stored("keep.txt", "new").stored("a.log", "log").stored("sub/b.txt", "b").finish().bytes();
  // In the patterns, * also matches across a slash: *.txt takes in sub/b.txt. An exclusion wins
  // over an inclusion, and sub/ is then not created, because nothing is written below it.
  struct O {
    std::string name;
    std::vector<std::string> options;
    Tree files;
    std::string err;
  } cases[] = {
      {"quiet keeps only error lines", {"-q"}, {{"keep.txt", "new"}, {"a.log", "log"}, {"sub/", ""}, {"sub/b.txt", "b"}}, ""},
      {"no overwrite", {"-n"}, {{"keep.txt", "old"}, {"a.log", "log"}, {"sub/", ""}, {"sub/b.txt", "b"}},
       progress("a.log", 5, 3) + progress("sub/b.txt", 3, 1) + kEnd},
      {"include", {"--include=*.txt"}, {{"keep.txt", "new"}, {"sub/", ""}, {"sub/b.txt", "b"}},
       progress("keep.txt", 5, 3) + progress("sub/b.txt", 3, 1) + kEnd},
      {"include as two words, and exclude", {"--include", "*.txt", "--exclude=sub/*"}, {{"keep.txt", "new"}},
       progress("keep.txt", 5, 3) + kEnd},
  };
  for (const O& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // The old content shows whether the file was replaced: it becomes "new" by default and stays
    // "old" under -n, which also leaves out its progress line.
    writeFile(s / "x" / "keep.txt", "old");
    std::vector<std::string> args = c.options;
    args.push_back("d");
    args.push_back(archiveFile(s, archive));
    RunResult r = runZipsieve(s / "x", args);
    EXPECT_EQ(r.status, 0) << r.err;
    Tree want = c.files;
    // A row that does not mention keep.txt expects the file made above to survive unchanged.
    if (!want.count("keep.txt")) want["keep.txt"] = "old";
    EXPECT_EQ(readTree(s / "x"), want);
    EXPECT_EQ(maskLines(r.err), c.err);
  }
  // Quiet still says what went wrong.
  Scratch s;
  // Forty bytes end inside the first entry, so the run fails on keep.txt and the message must
  // appear in spite of -q.
  RunResult r = runZipsieve(s / "x", {"-q", "d", archiveFile(s, archive.substr(0, 40))});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(maskLines(r.err).find("Entry cut short[keep.txt]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zt
