// Every compression method the tool decodes, sized and streamed, from a file and through a
// pipe, in every mode; damage and cuts named as for deflate; archives from real writers;
// ZIP64 sizes in the local header.
#include <cstdlib>

#include "e2e.h"

namespace zt {
namespace {

// True when the shell finds `tool`: `command -v` exits with 0 only then. The name goes into the
// command line unquoted, so it must be a plain word.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The `&&` keeps `cmd` from running in the wrong directory when the `cd` fails. The path stands in
// single quotes, so it may hold spaces but no single quote. The result is what std::system gives,
// of which callers only compare with 0.
int shell(const fs::path& cwd, const std::string& cmd) { return std::system(("cd '" + cwd.string() + "' && " + cmd).c_str()); }

// `id` selects the compression in the archive being built; `name` only labels a failure.
struct Method {
  uint16_t id;
  const char* name;
};
// zstd stands here under both of its ids, so the tests that loop over this table run it twice. A
// new row joins those loops without further change, provided `compressAs` and the builder can
// produce its id.
const Method kMethods[] = {{12, "bzip2"}, {14, "LZMA"}, {93, "zstd"}, {20, "zstd (old id)"}, {95, "xz"}};

// Runs `mode` on `archive` from a file and through a pipe; both must give the same.
struct Both {
  RunResult run;
  Tree files;
};
// Each pass gets a scratch directory of its own, so the second cannot find files left by the
// first. The comparisons do not end the test, and the file's run is what returns: a caller's
// checks reach the pipe's run only through the equalities here. Standard output is not among the
// things compared.
Both runBoth(const std::string& archive, const std::string& mode) {
  Both b[2];
  for (int pipe = 0; pipe < 2; pipe++) {
    Scratch s;
    std::string path = archiveFile(s, archive);
    b[pipe].run = runZipsieve(s / "x", {mode, pipe ? "/dev/stdin" : path}, path, pipe);
    // Masked before the comparison, because the expected messages carry `#` in the place of a
    // source line number.
    b[pipe].run.err = maskLines(b[pipe].run.err);
    b[pipe].files = readTree(s / "x");
  }
  EXPECT_EQ(b[0].run.status, b[1].run.status) << "file and pipe differ";
  EXPECT_EQ(b[0].run.err, b[1].run.err);
  EXPECT_EQ(b[0].files, b[1].files);
  return b[0];
}

TEST(Methods, SizedAndStreamedInEveryMode) {
  const std::string text = textData(50000, 100);
  const std::string zeros((32 << 20) + 100000, '\0');  // more than one output block
  for (const Method& m : kMethods) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (streamed ? ", streamed" : ", sized"));
      EntryOpts o = streamed ? streamedOpts(m.id) : opts(m.id);
      std::string archive = ZipBuilder().entry("t.txt", text, o).entry("z.bin", zeros, o).stored("s", "s").finish().bytes();
      Tree whole = {{"t.txt", text}, {"z.bin", zeros}, {"s", "s"}};
      Both d = runBoth(archive, "d");
      EXPECT_EQ(d.run.status, 0) << d.run.err;
      // The whole error output is compared, so this also requires that the two compressed entries
      // ahead of `s` print no progress line.
      EXPECT_EQ(d.run.err, progress("s", 3, 1) + kEnd);
      EXPECT_TRUE(d.files == whole);
      Both r = runBoth(archive, "r");
      EXPECT_EQ(r.run.status, 0) << r.run.err;
      EXPECT_EQ(r.run.err, progress("s", 3, 1) + "[zuroz.cpp,#]Recovered: 3 entries intact, 0 damaged, 0 bytes skipped\n");
      EXPECT_TRUE(r.files == whole);
      Both h = runBoth(archive, "h");
      EXPECT_EQ(h.run.status, 0) << h.run.err;
      // `h` ends after the first entry: neither `z.bin` nor `s` may appear.
      EXPECT_EQ(h.files, (Tree{{"t.txt", text}}));
    }
  }
}

// More than one 32 MiB input chunk.
TEST(Methods, EntriesOfSeveralChunks) {
  // Random bytes do not shrink, so the compressed data passes 32 MiB as well as the output.
  // Repetitive contents of this length would fit in one input chunk and miss the case.
  const std::string data = randomData((32 << 20) + 3000000, 101);
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "sized");
    EntryOpts o = streamed ? streamedOpts(93) : opts(93);
    Outcome d = runOn(ZipBuilder().entry("big", data, o).stored("s", "s").finish().bytes(), "d");
    EXPECT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_TRUE(d.files["big"] == data);
    EXPECT_EQ(d.files["s"], "s");
  }
}

// A flipped byte and a cut, in each method's data: the entries before and after come out, the
// damaged one is named, and the run fails.
TEST(Methods, DamageAndCuts) {
  const std::string text = textData(200000, 102);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    std::string data = compressAs(m.id, text);
    std::string flipped = data;
    // XOR with a nonzero value is sure to change the byte, and the length stays as it was, so only
    // the contents are wrong and the next entry still starts where it should.
    flipped[data.size() / 2] ^= 0x55;
    EntryOpts o = opts(m.id);
    o.stored = flipped;
    // For method 14, bit 1 of the general purpose flags says that the LZMA data ends with an
    // end-of-stream marker. The other methods take no flag here.
    o.flags = m.id == 14 ? 0x0002 : 0;
    ZipBuilder damaged;
    damaged.stored("a", "a").entry("m.txt", text, o).stored("b", "b").finish();
    Both d = runBoth(damaged.bytes(), "d");
    EXPECT_EQ(d.run.status, 1);
    EXPECT_NE(d.run.err.find("[m.txt]"), std::string::npos) << d.run.err;
    // For `d` only the entry ahead of the damage is checked; the one behind it is required of `r`
    // below.
    EXPECT_EQ(d.files["a"], "a");
    Both r = runBoth(damaged.bytes(), "r");
    EXPECT_EQ(r.run.status, 1);
    EXPECT_NE(r.run.err.find("Damaged entry, "), std::string::npos) << r.run.err;
    EXPECT_NE(r.run.err.find("Recovered: 2 entries intact, 1 damaged"), std::string::npos) << r.run.err;
    EXPECT_EQ(r.files["b"], "b");

    // Without `finish()` no central directory follows, so the file ends with the data of `m.txt`
    // and the cut falls inside it: of 1001 compressed bytes, 500 go and 501 stay.
    std::string cut = ZipBuilder().stored("a", "a").entry("m.txt", text, opts(m.id)).bytes();
    cut.resize(cut.size() - data.size() / 2);
    Both dc = runBoth(cut, "d");
    EXPECT_EQ(dc.run.status, 1);
    EXPECT_NE(dc.run.err.find("[extract*.cpp,#]Entry cut short[m.txt]\n"), std::string::npos) << dc.run.err;
    Both rc = runBoth(cut, "r");
    EXPECT_EQ(rc.run.status, 1);
    EXPECT_NE(rc.run.err.find("Damaged entry, data cut short[m.txt]"), std::string::npos) << rc.run.err;
    // Recovery may leave a partial file or none. What it leaves must be a prefix of the text; one
    // byte too many or a wrong one fails the comparison.
    auto kept = rc.files.find("m.txt");
    if (kept != rc.files.end()) {
      EXPECT_EQ(text.compare(0, kept->second.size(), kept->second), 0);
    }
  }
}

// Archives written by the real tools, where they are installed: every entry byte-exact in
// every mode, from a file and through a pipe.
TEST(Methods, RealWriters) {
  const Tree tree = {{"docs/", ""},
                     {"docs/a.txt", textData(300000, 103)},
                     {"docs/b.bin", randomData(70000, 104) + std::string(200000, 'q') + randomData(70000, 104)},
                     {"c.txt", std::string(5000, 'c')}};
  struct Writer {
    std::string name, tool, command;
  };
  // One run writes both archives, `a-bz.zip` and `a-lz.zip`; the commands below rename the one
  // they want to `a.zip` and remove the other. The line breaks and indentation are Python syntax
  // inside the shell's double quotes, so they must stay.
  const std::string py = "python3 -c \"import zipfile,os\nfor m,n in ((zipfile.ZIP_BZIP2,'bz'),(zipfile.ZIP_LZMA,'lz')):\n"
                         "  with zipfile.ZipFile('../a-'+n+'.zip','w',m) as z:\n"
                         "    for r,d,f in sorted(os.walk('.')):\n"
                         "      for x in sorted(f): z.write(os.path.join(r,x))\"";
  const Writer writers[] = {
      {"7-Zip Deflate64", "7zz", "7zz a -tzip -mm=Deflate64 ../a.zip . >/dev/null"},
      {"7-Zip bzip2", "7zz", "7zz a -tzip -mm=BZip2 ../a.zip . >/dev/null"},
      {"7-Zip LZMA", "7zz", "7zz a -tzip -mm=LZMA ../a.zip . >/dev/null"},
      {"7-Zip xz", "7zz", "7zz a -tzip -mm=xz ../a.zip . >/dev/null"},
      {"Info-ZIP bzip2", "zip", "zip -q -r -Z bzip2 ../a.zip ."},
      {"Info-ZIP bzip2 to a pipe", "zip", "zip -q -r -Z bzip2 - . | cat > ../a.zip"},
      {"Python bzip2", "python3", py + " && mv ../a-bz.zip ../a.zip && rm ../a-lz.zip"},
      {"Python LZMA", "python3", py + " && mv ../a-lz.zip ../a.zip && rm ../a-bz.zip"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    if (!have(w.tool)) continue;
    Scratch s;
    const fs::path src = s / "src";
    fs::create_directories(src / "docs");
    for (const auto& [name, data] : tree)
      if (name.back() != '/') writeFile(src / name, data);
    // The commands run inside `src` and write to its parent, which keeps the archive from packing
    // itself.
    ASSERT_EQ(shell(src, w.command), 0) << w.command;
    std::string archive = readFile(s / "a.zip");
    for (const char* mode : {"d", "r"}) {
      SCOPED_TRACE(mode);
      Both b = runBoth(archive, mode);
      EXPECT_EQ(b.run.status, 0) << b.run.err;
      // Only the files of `tree` are looked up. Directory entries are passed over, since the
      // Python script, for one, adds files alone.
      for (const auto& [name, data] : tree) {
        if (name.back() == '/') continue;
        auto it = b.files.find(name);
        EXPECT_TRUE(it != b.files.end() && it->second == data) << name << "\n" << b.run.err;
      }
    }
  }
}

// Sizes of 0xFFFFFFFF in a local header are in its ZIP64 extra field.
TEST(Methods, Zip64SizesInTheLocalHeader) {
  const std::string text = textData(10000, 105);
  std::string deflated = deflateRaw(text);
  EntryOpts z64 = opts(8);
  z64.compSize = 0xFFFFFFFF;
  z64.uncompSize = 0xFFFFFFFF;
  // Field id 1, then the length of 16, then the uncompressed size before the compressed one, 8
  // bytes each: the order the ZIP format fixes.
  z64.extra = le16(0x0001) + le16(16) + le64(text.size()) + le64(deflated.size());
  EntryOpts onlyComp = opts(8);  // a writer that gives only the size that overflows
  onlyComp.compSize = 0xFFFFFFFF;
  // With only the compressed size marked, the field's 8 bytes are that size, not the uncompressed
  // one that would otherwise come first.
  onlyComp.extra = le16(0x0001) + le16(8) + le64(deflated.size());
  EntryOpts onlyCompMarked = opts(8);  // both sizes in the field, only one marked in the header
  onlyCompMarked.compSize = 0xFFFFFFFF;
  onlyCompMarked.extra = z64.extra;
  // The compressed size stays real, which is what lets the walk step over the data and reach `t`.
  EntryOpts noField = opts(0);
  noField.uncompSize = 0xFFFFFFFF;
  EntryOpts huge = z64;  // a compressed size no real entry has
  // The top bit of this size is set, so it is negative when taken as a signed 64-bit number and
  // overflows if added to an offset as one.
  huge.extra = le16(0x0001) + le16(16) + le64(text.size()) + le64(0xb6b7365f30f68000ULL);
  const Case cases[] = {
      {"both sizes in the field", ZipBuilder().entry("a.txt", text, z64).stored("t", "t").finish().bytes(),
       {{"a.txt", text}, {"t", "t"}}, progress("t", 3, 1) + kEnd},
      {"only the compressed size in the field", ZipBuilder().entry("a.txt", text, onlyComp).stored("t", "t").finish().bytes(),
       {{"a.txt", text}, {"t", "t"}}, progress("t", 3, 1) + kEnd},
      {"a 16-byte field with only the compressed size marked: both sizes from the field",
       ZipBuilder().entry("a.txt", text, onlyCompMarked).stored("t", "t").finish().bytes(),
       {{"a.txt", text}, {"t", "t"}}, progress("t", 3, 1) + kEnd},
      {"a marker without the field: refused, its data read past",
       ZipBuilder().entry("a.txt", text, noField).stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]ZIP64 sizes not supported[a.txt]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"a size beyond any real entry's: refused, and the walk cannot go on",
       ZipBuilder().stored("s", "s").entry("a.txt", text, huge).stored("t", "t").finish().bytes(), {{"s", "s"}},
       progress("s", 3, 1) + "[extract*.cpp,#]ZIP64 sizes not supported[a.txt]\n" + kRecoverHint, "", 1},
  };
  for (const Case& c : cases) {
    expectCase(c, "d");
    Outcome r = runOn(c.archive, "r");
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    // The two refused cases expect a single file from `d`; what `r` writes for them is not
    // compared, only its status.
    if (c.files.size() > 1) {
      EXPECT_EQ(r.files, c.files);
    }
  }
  if (!have("python3")) return;
  Scratch s;
  // `force_zip64` makes Python write the ZIP64 field even for small entries. `%` and `*` bind
  // alike from the left, so the number is filled in first and the 14-byte result is repeated to
  // 14,000 bytes.
  writeFile(s / "make.py",
            "import zipfile\n"
            "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for n in range(3):\n"
            "        with z.open('f%d.txt' % n, 'w', force_zip64=True) as f: f.write(b'zip64 entry %d ' % n * 1000)\n");
  ASSERT_EQ(shell(s.dir(), "python3 make.py"), 0);
  for (const char* mode : {"d", "r"}) {
    Both b = runBoth(readFile(s / "a.zip"), mode);
    EXPECT_EQ(b.run.status, 0) << b.run.err;
    for (int n = 0; n < 3; n++) {
      std::string want;
      for (int i = 0; i < 1000; i++) want += "zip64 entry " + std::to_string(n) + " ";
      EXPECT_EQ(b.files[std::string("f").append(std::to_string(n)).append(".txt")], want);
    }
  }
}

}  // namespace
}  // namespace zt
