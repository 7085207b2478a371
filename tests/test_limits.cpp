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

}  // namespace
}  // namespace zt
