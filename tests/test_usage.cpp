// Everyday use: archives behind a program, what the walk says when it stops early, names
// that match nothing, and the answers for a file that is no archive at all.
#include "e2e.h"

namespace zt {
namespace {

const std::string kManifest = "Manifest-Version: 1.0\nMain-Class: a.B\n";

// A jar as its tool writes it: the manifest first, then the classes.
std::string jar() {
  return ZipBuilder()
      .deflated("META-INF/MANIFEST.MF", kManifest)
      .deflated("a/B.class", textData(3000, 3))
      .deflated("a/C.class", textData(2000, 4))
      .finish()
      .bytes();
}
const Tree kJarTree = {{"META-INF/", ""},
                       {"META-INF/MANIFEST.MF", kManifest},
                       {"a/", ""},
                       {"a/B.class", textData(3000, 3)},
                       {"a/C.class", textData(2000, 4)}};

std::string skippedFront(size_t n) {
  return "[zuroz.cpp,#]Skipped " + std::to_string(n) + " bytes before the first local header\n";
}
std::string summary(const std::string& mode, const std::string& counts) {
  return "[zuroz.cpp,#]" + std::string(mode == "r" ? "Recovered: " : "Tested: ") + counts + "\n";
}

// Runs `args` ("@" is the archive's path, or "-" through a pipe) in a fresh scratch directory.
Outcome runArgs(const std::string& archive, std::vector<std::string> args, bool pipe = false) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  for (auto& a : args)
    if (a == "@") a = pipe ? "-" : path;
  Outcome o;
  o.run = runZipsieve(s / "x", args, pipe ? path : "/dev/null", pipe);
  o.run.err = maskLines(o.run.err);
  o.files = readTree(s / "x");
  return o;
}

TEST(Usage, ArchiveBehindAProgram) {
  const std::string launcher = "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n";
  const std::string stub = "MZ" + randomData(4094, 21);
  // "PK" pairs that begin no record: a local header signature with a method no writer uses,
  // and a central header signature amid noise.
  const std::string falsePk = "MZ" + randomData(1000, 22) + "PK\x03\x04" + std::string(26, '\xff') +
                              randomData(500, 23) + "PK\x01\x02" + randomData(300, 24) + "PK";
  struct P {
    std::string name;
    std::string prefix;
  } prefixes[] = {{"a launcher script", launcher}, {"a stub of 4 KiB", stub}, {"a stub with false PK pairs", falsePk}};
  ASSERT_EQ(launcher.size(), 35u);
  for (const P& p : prefixes) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(p.name + (pipe ? ", through a pipe" : ""));
      const std::string archive = p.prefix + jar();
      Outcome d = runArgs(archive, {"d", "@"}, pipe);
      EXPECT_EQ(d.run.status, 0);
      EXPECT_EQ(d.run.err, skippedFront(p.prefix.size()) + kEnd);
      EXPECT_EQ(d.files, kJarTree);
      for (const std::string mode : {"r", "t"}) {
        Outcome r = runArgs(archive, {mode, "@"}, pipe);
        EXPECT_EQ(r.run.status, 0) << mode;
        EXPECT_EQ(r.run.err,
                  skippedFront(p.prefix.size()) + summary(mode, "3 entries intact, 0 damaged, 0 bytes skipped"));
        EXPECT_EQ(r.files, mode == "r" ? kJarTree : Tree{});
      }
    }
  }
}

// The bytes passed over in front are a program only when the central directory names no
// entry the walk did not meet: a first local header whose signature is damaged is lost data.
TEST(Usage, DamagedFirstHeaderIsNotAProgram) {
  std::string archive = jar();
  archive.replace(0, 4, "XXXX");
  const size_t second = ZipBuilder().deflated("META-INF/MANIFEST.MF", kManifest).size();
  const std::string lost = "[zuroz.cpp,#]The central directory names 3 entries, the walk met 2: the bytes "
                           "skipped before the first local header held entries\n";
  Tree rest = {{"a/", ""}, {"a/B.class", textData(3000, 3)}, {"a/C.class", textData(2000, 4)}};
  Outcome d = runArgs(archive, {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, skippedFront(second) + kEnd + lost);
  EXPECT_EQ(d.files, rest);
  Outcome r = runArgs(archive, {"r", "@"});
  EXPECT_EQ(r.run.status, 1);
  EXPECT_EQ(r.run.err, skippedFront(second) + lost +
                           summary("r", "2 entries intact, 0 damaged, " + std::to_string(second) + " bytes skipped"));
  EXPECT_EQ(r.files, rest);
}

TEST(Usage, FileThatIsNoArchive) {
  const std::string text = "Just some text, and no local header in it: PK is not one.\n";
  const std::string notZip = "[zuroz.cpp,#]No local header anywhere in the file: it is not a ZIP archive\n";
  Outcome d = runArgs(text, {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, "[zuroz.cpp,#]Find error data!!![7473754a]\n" + notZip);
  EXPECT_EQ(d.files, Tree{});
  Outcome t = runArgs(text, {"t", "@"}, true);
  EXPECT_EQ(t.run.status, 1);
  EXPECT_EQ(t.run.err, "[zuroz.cpp,#]Skipped " + std::to_string(text.size()) + " bytes at offset 0\n" + notZip +
                           earlyEnd(text.size()) +
                           summary("t", "0 entries intact, 0 damaged, " + std::to_string(text.size()) + " bytes skipped"));
}

// Where extraction stops on damage with archive left after it, it says that recovery reads on,
// and recovery does.
TEST(Usage, WalkEndingOnDamageSaysRecoveryReadsOn) {
  ZipBuilder z;
  z.deflated("a.txt", "alpha").raw("JUNK").deflated("b.txt", "bravo").finish();
  const std::string junk = "[zuroz.cpp,#]Find error data!!![4b4e554a]\n";
  Outcome d = runArgs(z.bytes(), {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, junk + kRecoverHint);
  EXPECT_EQ(d.files, (Tree{{"a.txt", "alpha"}}));
  Outcome quiet = runArgs(z.bytes(), {"d", "@", "-q"});
  EXPECT_EQ(quiet.run.err, junk);
  Outcome r = runArgs(z.bytes(), {"r", "@"});
  EXPECT_EQ(r.files, (Tree{{"a.txt", "alpha"}, {"b.txt", "bravo"}}));
  // Bytes after the end record are not the archive's, and a cut leaves nothing to read on.
  std::string after = runArgs(jar() + "trailing bytes", {"d", "@"}).run.err;
  EXPECT_EQ(after.find("'zipsieve r'"), std::string::npos) << after;
  std::string cut = runArgs(jar().substr(0, 100), {"d", "@"}).run.err;
  EXPECT_EQ(cut.find("'zipsieve r'"), std::string::npos) << cut;
}

// Names after the archive (p, l, t) and include patterns (every mode): each one that matches
// no entry is named and fails the run; l and t create nothing, whatever follows the archive.
TEST(Usage, NamesThatMatchNothing) {
  const std::string archive =
      ZipBuilder().deflated("META-INF/MANIFEST.MF", kManifest).deflated("a.txt", "alpha").finish().bytes();
  auto none = [](const std::string& p) { return "[zuroz.cpp,#]No entry matches " + p + "\n"; };
  struct C {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    Tree files;
    int status;
    std::string out = "";
  } cases[] = {
      {"p: a name no entry has", {"p", "@", "missing.txt"}, kEnd + none("missing.txt"), {}, 1},
      {"p: one name found, one not", {"p", "@", "missing.txt", "a.txt"}, kEnd + none("missing.txt"), {}, 1, "alpha"},
      {"d: an include pattern that matches nothing", {"d", "@", "--include=*.md"}, kEnd + none("*.md"), {}, 1},
      {"d: only the pattern that matched nothing is named", {"--include=*.md", "d", "@", "--include", "*.txt"},
       kEnd + none("*.md"), {{"a.txt", "alpha"}}, 1},
      {"d: a name matched and excluded was found", {"d", "@", "--include=a.txt", "--exclude=a*"}, kEnd, {}, 0},
      {"t: a name no entry has, nothing made for it", {"t", "@", "x"},
       summary("t", "0 entries intact, 0 damaged, 0 bytes skipped") + none("x"), {}, 1},
      {"t: a pattern that matches", {"t", "@", "META-INF/*"},
       summary("t", "1 entries intact, 0 damaged, 0 bytes skipped"), {}, 0},
      {"l: a pattern that matches nothing, nothing made for it", {"l", "@", "META-INF"}, kEnd + none("META-INF"), {},
       1, ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runArgs(archive, c.args);
    EXPECT_EQ(o.run.status, c.status);
    EXPECT_EQ(o.run.err, c.err);
    EXPECT_EQ(o.files, c.files);
    if (c.args[0] == "p") {
      EXPECT_EQ(o.run.out, c.out);
    }
  }
  // l lists what the pattern matches and makes no directory of it.
  Outcome l = runArgs(archive, {"l", "@", "META-INF/*"});
  EXPECT_EQ(l.run.status, 0);
  EXPECT_EQ(l.files, Tree{});
  EXPECT_NE(l.run.out.find("META-INF/MANIFEST.MF"), std::string::npos) << l.run.out;
  EXPECT_EQ(l.run.out.find("a.txt"), std::string::npos) << l.run.out;
  EXPECT_NE(l.run.out.find("1 entry\n"), std::string::npos) << l.run.out;
  Outcome nothing = runArgs(archive, {"l", "@", "META-INF"});
  EXPECT_NE(nothing.run.out.find("0 entries\n"), std::string::npos) << nothing.run.out;
}

}  // namespace
}  // namespace zt
