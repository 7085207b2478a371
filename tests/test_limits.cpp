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
    // Quadratic work takes minutes here; a checker slows every run, so only a plain run is timed.
    if (!zipsieveWrapped()) {
      EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration<double>(took).count() << " s";
    }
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
  const std::string limitA = "[extract*.cpp,#]Output limit of 10 bytes reached, the run stops[a.txt]\n";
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
       progress("a.txt", 1502, 1500) + limitA + "[extract*.cpp,#]Damaged entry, not written, cut at 10 of 1500 bytes[a.txt]\n" +
           "[zuroz.cpp,#]Recovered: 0 entries intact, 1 damaged, 0 bytes skipped\n",
       1},
      {"h", "10", {{"a.txt", big.substr(0, 10)}}, "", progress("a.txt", 1502, 1500) + limitA, 1},
      {"p", "10", {}, big.substr(0, 10), limitA, 1},
      {"p", "1510", {}, big + big.substr(0, 10),
       "[extract*.cpp,#]Output limit of 1510 bytes reached, the run stops[b.txt]\n", 1},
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

// A run whose limit on open files is `limit`, set in the child before the tool starts.
RunResult runWithFileLimit(const fs::path& cwd, const std::vector<std::string>& args, rlim_t limit) {
  std::vector<std::string> command = zipsieveCommand(args);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path outPath = cwd.parent_path() / ".stdout";
  const fs::path errPath = cwd.parent_path() / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);  // what the test process holds is not the run's
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(122);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// Every limit on open files from 10 up extracts everything, and the same on any number of
// threads: the directories kept and the entries decoded ahead are sized to what the limit
// leaves. The archive goes round 20 directories (more than a low limit keeps open), has a
// stored entry large enough to be written from mapped pages, a streamed one, and links and
// modes from its central directory.
TEST(Limits, LowLimitOnOpenFilesChangesNothing) {
  // A checker such as valgrind takes descriptors of its own from the same limit.
  if (zipsieveWrapped()) GTEST_SKIP() << "the binary runs under a checker";
  ZipBuilder b;
  Tree want;
  for (int d = 0; d < 20; d++) {
    const std::string dir = "d" + std::to_string(d) + "/";
    b.dir(dir);
    want[dir] = "";
    for (int i = 0; i < 6; i++) {
      const std::string name = dir + "s" + std::to_string(i % 3) + "/f" + std::to_string(i);
      const std::string data = textData(200 + 50 * i, static_cast<uint32_t>(d * 10 + i));
      if (i % 2) b.deflated(name, data); else b.stored(name, data);
      want[name] = data;
      want[dir + "s" + std::to_string(i % 3) + "/"] = "";
    }
  }
  const std::string large = randomData(5 << 20, 3);
  b.stored("large.bin", large).entry("streamed.txt", textData(3000, 4), streamedOpts());
  EntryOpts link;
  link.method = 0;
  link.externalAttrs = 0120777u << 16;
  b.entry("link", "d0/s0/f0", link);
  want["large.bin"] = large;
  want["streamed.txt"] = textData(3000, 4);
  const std::string archive = b.finish().bytes();
  for (const std::string mode : {"d", "r"}) {
    for (rlim_t limit : {10, 11, 12, 16, 24, 64}) {
      for (const char* threads : {"--threads=1", "--threads=8"}) {
        SCOPED_TRACE(mode + " at a limit of " + std::to_string(limit) + ", " + threads);
        Scratch s;
        RunResult r = runWithFileLimit(s / "x", {"-q", threads, mode, archiveFile(s, archive)}, limit);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(maskLines(r.err),
                  mode == "r" ? "[zuroz.cpp,#]Recovered: 143 entries intact, 0 damaged, 0 bytes skipped\n" : "");
        Tree got = readTree(s / "x");
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(s / "x" / "link", ec), "d0/s0/f0");
        got.erase("link");
        EXPECT_EQ(treeDiff(got, want), "");
      }
    }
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
