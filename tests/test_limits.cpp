// Limits: what a hostile archive or a tight environment may cost a run. Nested directories
// are walked once per level, the output limit holds in every mode that writes, and a low
// limit on open files changes nothing of what comes out.
#include <sys/resource.h>

#include <chrono>

#include "e2e.h"

namespace zt {
namespace {

using Clock = std::chrono::steady_clock;

// Directory entries a/, a/a/, ... as deep as a path may go: each level is opened once from
// the level above, not walked again from the top (which made 1,500 levels take minutes).
TEST(Limits, NestedDirectoriesCostTheirDepth) {
  const size_t levels = 1500;
  ZipBuilder b;
  Tree want;
  std::string name;
  for (size_t i = 0; i < levels; i++) {
    name += "a/";
    b.dir(name);
    want[name] = "";
  }
  const std::string archive = b.finish().bytes();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "d"}, {"-q", "--threads=1", "d"}, {"-q", "r"}}) {
    SCOPED_TRACE(args.back() + (args.size() > 2 ? " " + args[1] : ""));
    Scratch s;
    std::vector<std::string> command = args;
    command.push_back(archiveFile(s, archive));
    auto start = Clock::now();
    RunResult r = runZipsieve(s / "x", command);
    auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(maskLines(r.err), args.back() == "r" ? "[zuroz.cpp,#]Recovered: " + std::to_string(levels) +
                                                         " entries intact, 0 damaged, 0 bytes skipped\n"
                                                   : "");
    Tree got = readTree(s / "x");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// --max-output bounds every mode that writes, to files or to standard output; the block that
// reaches the limit is cut there, and the run stops with status 1. `t` writes nothing.
TEST(Limits, OutputLimitHoldsInEveryModeThatWrites) {
  const std::string big = textData(1500, 14);
  const std::string archive = ZipBuilder().stored("a.txt", big).deflated("b.txt", big).stored("c.txt", "c").finish().bytes();
  const std::string limitA = "[extract.cpp,#]Output limit of 10 bytes reached, the run stops[a.txt]\n";
  struct {
    std::string mode;
    std::string limit;
    Tree files;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"d", "10", {{"a.txt", big.substr(0, 10)}}, "", progress("a.txt", 1502, 1500) + limitA, 1},
      {"r", "10", {{"a.txt", big.substr(0, 10)}}, "",
       progress("a.txt", 1502, 1500) + limitA + "[extract.cpp,#]Damaged entry, not written[a.txt]\n" +
           "[zuroz.cpp,#]Recovered: 0 entries intact, 1 damaged, 0 bytes skipped\n",
       1},
      {"h", "10", {{"a.txt", big.substr(0, 10)}}, "", progress("a.txt", 1502, 1500) + limitA, 1},
      {"p", "10", {}, big.substr(0, 10), limitA, 1},
      {"p", "1510", {}, big + big.substr(0, 10),
       "[extract.cpp,#]Output limit of 1510 bytes reached, the run stops[b.txt]\n", 1},
      {"p", "3001", {}, big + big + "c", kEnd, 0},  // the limit met exactly is not passed
      {"t", "10", {}, "", "[zuroz.cpp,#]Tested: 3 entries intact, 0 damaged, 0 bytes skipped\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.limit);
    Scratch s;
    RunResult r = runZipsieve(s / "x", {"--max-output=" + c.limit, c.mode, archiveFile(s, archive)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(maskLines(r.err), c.err);
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out);
    EXPECT_EQ(readTree(s / "x"), c.files);
  }
}

}  // namespace
}  // namespace zt
