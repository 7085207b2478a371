// The command line: which arguments run which mode, and the exit status around them.
#include "e2e.h"

namespace zt {
namespace {

// The usage text opens with these two lines, whatever follows them.
const std::string kUsage = "Usage: zipsieve flag infile outfile\n  flag: d=decompress h=check\n";

// The text must be longer than the two lines, so a usage message that stops after them does not
// pass. A text shorter than kUsage fails the comparison itself.
bool isUsage(const std::string& text) { return text.compare(0, kUsage.size(), kUsage) == 0 && text.size() > kUsage.size(); }

// A wrong command line: the reason in one line, the usage's first two lines, where the rest is.
std::string wrong(const std::string& why) {
  return "zipsieve: " + why + "\n" + kUsage + "Try 'zipsieve --help' for more information.\n";
}

// One command line and what its run must leave. Unlike Case, status has no default and stands
// before out, so rows state it and may leave out stdout, which then must be empty.
struct ArgsCase {
  std::string name;
  std::vector<std::string> args;  // "@" stands for the path of a sound archive
  std::string err;  // kUsage: the whole usage text
  Tree files;
  int status;
  std::string out = "";  // kUsage: the whole usage text
};

// Every row runs on the same one-entry archive, in a scratch directory of its own. In this table
// 255 goes with a refused command line or an archive that cannot be opened, and 1 with the run
// that its output limit stops.
TEST(CommandLine, ArgumentsSelectModeOrUsage) {
  std::string sound = ZipBuilder().stored("a.txt", "0123456789").finish().bytes();
  // The last number is the length of the content, 10 bytes. That makes --max-output=10 a limit met
  // exactly, which must pass, while --max-output=4 leaves "0123" and fails. Rows in check mode
  // expect this line without kEnd, because that mode stops after the first entry.
  const std::string extracted = "[extract*.cpp,#]Writing Uncompressed data [a.txt,12,10]\n";
  Tree one = {{"a.txt", "0123456789"}};
  const ArgsCase cases[] = {
      {"no arguments", {}, wrong("missing mode"), {}, 255},
      {"one argument", {"d"}, wrong("missing archive"), {}, 255},
      {"a third argument is the output directory", {"d", "@", "out/sub"}, extracted + kEnd,
       {{"out/", ""}, {"out/sub/", ""}, {"out/sub/a.txt", "0123456789"}}, 0},
      {"four arguments are refused", {"d", "@", "out", "more"}, wrong("unexpected argument 'more'"), {}, 255},
      {"upper-case flag", {"D", "@"}, wrong("unknown mode 'D'"), {}, 255},
      {"empty flag", {"", "@"}, wrong("unknown mode ''"), {}, 255},
      {"unknown flag", {"x", "@"}, wrong("unknown mode 'x'"), {}, 255},
      {"only the first character counts", {"decompress", "@"}, extracted + kEnd, one, 0},
      {"h runs check mode", {"hello", "@"}, extracted, one, 0},
      {"missing archive", {"d", "missing.zip"},
       "Zip File Can't open [missing.zip]\n"
       "[zuroz.cpp,#]Cannot open the archive: No such file or directory[missing.zip]\n",
       {}, 255},
      {"help on standard output", {"--help"}, "", {}, 0, kUsage},
      {"help wherever it stands among the options", {"--max-output=1K", "--help", "d"}, "", {}, 0, kUsage},
      {"help after the mode and the archive", {"d", "@", "--help"}, "", {}, 0, kUsage},
      {"version", {"--version"}, "", {}, 0, "zipsieve " ZIPSIEVE_TEST_VERSION "\n"},
      {"an output limit the run stays below", {"--max-output=1K", "d", "@"}, extracted + kEnd, one, 0},
      {"an output limit as two words", {"--max-output", "10", "d", "@"}, extracted + kEnd, one, 0},
      {"an output limit the run reaches", {"--max-output=4", "d", "@"},
       "[extract*.cpp,#]Writing Uncompressed data [a.txt,12,10]\n"
       "[extract*.cpp,#]Output limit of 4 bytes reached, the run stops[a.txt]\n",
       {{"a.txt", "0123"}}, 1},
      {"an output limit that is not a size", {"--max-output=lots", "d", "@"},
       wrong("--max-output takes a byte count, with an optional suffix K, M, G or T, not 'lots'"), {}, 255},
      {"one thread, and zlib alone", {"--threads=1", "--zlib-only", "d", "@"}, extracted + kEnd, one, 0},
      {"a thread count as two words", {"--threads", "64", "d", "@"}, extracted + kEnd, one, 0},
      {"no threads", {"--threads=0", "d", "@"}, wrong("--threads takes a number from 1 to 64, not '0'"), {}, 255},
      {"more threads than the tool takes", {"--threads=65", "d", "@"},
       wrong("--threads takes a number from 1 to 64, not '65'"), {}, 255},
      {"a thread count that is not one", {"--threads=2x", "d", "@"},
       wrong("--threads takes a number from 1 to 64, not '2x'"), {}, 255},
      {"an option the tool does not know", {"--verbose", "d", "@"}, wrong("unknown option '--verbose'"), {}, 255},
      {"an unknown option with a value is named without it", {"--colour=always", "d", "@"},
       wrong("unknown option '--colour'"), {}, 255},
      {"an unknown short option", {"d", "@", "-x"}, wrong("unknown option '-x'"), {}, 255},
      {"a value for an option that takes none", {"--quiet=yes", "d", "@"},
       wrong("this option takes no value: '--quiet=yes'"), {}, 255},
      {"an option whose value is missing", {"d", "@", "--include"}, wrong("this option needs a value: '--include'"),
       {}, 255},
      {"options after the mode and the archive", {"d", "@", "-q"}, "", one, 0},
      {"options between the words", {"d", "--threads=1", "@", "out", "-n"}, extracted + kEnd,
       {{"out/", ""}, {"out/a.txt", "0123456789"}}, 0},
      {"-- ends the options: a directory named -q", {"-q", "d", "--", "@", "-q"}, "",
       {{"-q/", ""}, {"-q/a.txt", "0123456789"}}, 0},
      {"-- ends them for good: a second -- is a word", {"d", "--", "@", "--", "x"},
       wrong("unexpected argument 'x'"), {}, 255},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string path = archiveFile(s, sound);
    std::vector<std::string> args = c.args;
    // Only an argument that is exactly "@" is replaced. The path is known only now, because the
    // archive lies in this row's scratch directory, hence the copy of the row's arguments.
    for (auto& a : args)
      if (a == "@") a = path;
    RunResult r = runZipsieve(s / "x", args);
    EXPECT_EQ(r.status, c.status);
    // kUsage works as a marker here: a row equal to it asks for the whole usage text, checked by
    // its opening only. What wrong() builds contains kUsage but starts with the reason, so it is
    // compared in full.
    if (c.err == kUsage) EXPECT_TRUE(isUsage(r.err)) << r.err;
    else EXPECT_EQ(maskLines(r.err), c.err);
    // Standard output is compared unmasked, so a source location printed there would fail the row.
    if (c.out == kUsage) EXPECT_TRUE(isUsage(r.out)) << r.out;
    else EXPECT_EQ(r.out, c.out);
    // The tree lists directories too, so an empty one shows that a refused command line did not
    // even create its output directory, as with "out" in the row of four arguments.
    EXPECT_EQ(readTree(s / "x"), c.files);
  }
}

// A directory opens but cannot be read: the read fails, and that is not a short read.
TEST(CommandLine, UnreadableArchiveIsAReadError) {
  Scratch s;
  // The scratch directory itself is given as the archive.
  RunResult r = runZipsieve(s / "x", {"d", s.dir().string()});
  // Status 1, not the 255 of an archive that cannot be opened: the run had already begun when the
  // read failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(maskLines(r.err), "[zuroz.cpp:#]read err\n");
}

// The archive may be a pipe: nothing asks for its size or seeks in it.
TEST(CommandLine, ArchiveOnStandardInput) {
  Scratch s;
  std::string path = archiveFile(s, ZipBuilder().dir("d/").deflated("d/b.txt", textData(5000)).finish().bytes());
  // The file at `path` only feeds the pipe; the tool is given /dev/stdin and never sees the file's
  // name.
  RunResult r = runZipsieve(s / "x", {"d", "/dev/stdin"}, path, true);
  EXPECT_EQ(r.status, 0);
  // Deflated entries print no progress line, so the closing message stands alone.
  EXPECT_EQ(maskLines(r.err), kEnd);
  EXPECT_EQ(readTree(s / "x"), (Tree{{"d/", ""}, {"d/b.txt", textData(5000)}}));
  // "-" is standard input too, and messages name it as given.
  Scratch s2;
  // A second scratch directory keeps the first run's d/ out of the tree compared below. The
  // archive still lies in the first one, which lives until the test ends.
  r = runZipsieve(s2 / "x", {"d", "-", "out"}, path, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(maskLines(r.err), kEnd);
  // The output directory is created and listed as well, with the archive's own directories below
  // it.
  EXPECT_EQ(readTree(s2 / "x"), (Tree{{"out/", ""}, {"out/d/", ""}, {"out/d/b.txt", textData(5000)}}));
}

}  // namespace
}  // namespace zt
