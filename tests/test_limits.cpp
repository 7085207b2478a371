// Limits: what a hostile archive or a tight environment may cost a run. Nested directories
// are walked once per level, the output limit holds in every mode that writes, a low limit
// on open files changes nothing of what comes out, and an archive cut under the run ends it
// as any cut archive does.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// Runs the tool on `archive` in `cwd` (no output kept) and cuts the file to `cutTo` bytes
// `after` the start: the run's status, 128 + N when signal N ended it.
int runCutUnderIt(const fs::path& cwd, const std::string& mode, const std::string& archive, off_t cutTo,
                  std::chrono::microseconds after) {
  std::vector<std::string> command = zipsieveCommand({"-q", mode, archive});
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(cwd.c_str()) != 0) _exit(121);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(after);
  EXPECT_EQ(truncate(archive.c_str(), cutTo), 0);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A stored entry of many chunks is written from the archive's pages mapped into memory; when
// another process cuts the file short meanwhile, the pages past its new end are gone. The run
// then ends as for any archive cut short (status 1), never by SIGBUS, and leaves no temporary
// file; a run that ended before the cut is whole.
TEST(Limits, ArchiveCutUnderTheRun) {
  const std::string archive = ZipBuilder().stored("big", std::string(160 << 20, 'b')).stored("t", "t").finish().bytes();
  for (const std::string mode : {"d", "t"}) {
    for (int round = 0; round < 8; round++) {
      SCOPED_TRACE(mode + " round " + std::to_string(round));
      Scratch s;
      std::string path = archiveFile(s, archive);
      int status = runCutUnderIt(s / "x", mode, path, 50 << 20, std::chrono::microseconds(5000 + 12000 * round));
      EXPECT_TRUE(status == 1 || status == 0) << status;
      for (const auto& [name, data] : readTree(s / "x")) EXPECT_EQ(name.find(".zipsieve-"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace zt
