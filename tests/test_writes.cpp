// The size of the write() calls that carry entry data: every path (the walk's blocks, the
// writer thread, stored data from mapped pages, the pool's threads, standard output) hands
// the kernel at most kWritePiece per call, and every byte of output goes through that helper.
// The runs are made in this process, so that the output tree's write hook sees their calls.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "e2e.h"
#include "outtree.h"
#include "zuroz.h"

namespace zt {
namespace {

std::atomic<uint64_t> gLargest{0};
std::atomic<uint64_t> gBytes{0};

void countWrite(size_t n) {
  gBytes += n;
  uint64_t seen = gLargest.load();
  while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
  }
}

int runHere(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string self = "zipsieve";
  argv.push_back(self.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return zipsieveMain(static_cast<int>(argv.size() - 1), argv.data());
}

// Standard output or standard error sent to a file for the length of a run.
class Redirect {
 public:
  Redirect(int which, const fs::path& p) : which_(which), saved_(dup(which)) {
    fflush(nullptr);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, which_);
    close(fd);
  }
  ~Redirect() {
    fflush(nullptr);
    dup2(saved_, which_);
    close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int which_;
  int saved_;
};

TEST(Writes, EveryPathWritesInPiecesAndEveryByteThroughThem) {
  // Each entry well past the piece, the mapping threshold (4 MiB) and the size from which a
  // streamed entry gets the writer thread (8 MiB): stored and deflated entries with their
  // sizes (the pool's threads with several threads, the walk's blocks or mapped pages with
  // one), and a streamed deflated one (the walk's blocks, through the writer thread).
  const size_t big = (9 << 20) + 12345;
  const std::string stored = randomData(big, 1), deflated = textData(big, 2), streamed = textData(big, 3);
  Scratch s;
  const std::string archive = archiveFile(s,
                                          ZipBuilder()
                                              .stored("s", stored)
                                              .deflated("d", deflated)
                                              .entry("sub/sd", streamed, streamedOpts())
                                              .finish()
                                              .bytes());
  const Tree want = {{"s", stored}, {"d", deflated}, {"sub/", ""}, {"sub/sd", streamed}};
  const uint64_t total = 3 * big;

  outSetWriteHook(countWrite);
  for (const char* mode : {"d", "r", "p"}) {
    for (const char* threads : {"--threads=1", "--threads=4", "--zlib-only"}) {
      SCOPED_TRACE(std::string(mode) + " " + threads);
      gLargest = 0;
      gBytes = 0;
      const fs::path dir = s / (std::string("x-") + mode + threads);
      int status;
      if (*mode == 'p') {
        Redirect to(STDOUT_FILENO, s / "printed");
        status = runHere({"-q", threads, mode, archive});
      } else {
        status = runHere({"-q", threads, mode, archive, dir.string()});
      }
      EXPECT_EQ(status, 0);
      EXPECT_LE(gLargest.load(), kWritePiece);
      EXPECT_EQ(gBytes.load(), total);
      if (*mode == 'p') {
        EXPECT_TRUE(readFile(s / "printed") == stored + deflated + streamed);
      } else {
        Tree got = readTree(dir);
        EXPECT_EQ(treeDiff(got, want), "");
      }
    }
  }
  outSetWriteHook(nullptr);
}

// A failed call in the middle of the pieces fails the run with the system's reason, as a
// failed call of the whole block did.
TEST(Writes, PrintingToAFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Scratch s;
  const std::string archive =
      archiveFile(s, ZipBuilder().stored("a", randomData(kWritePiece * 3 + 5)).stored("b", "b").finish().bytes());
  int status;
  {
    Redirect out(STDOUT_FILENO, "/dev/full");
    Redirect err(STDERR_FILENO, s / "err");
    status = runHere({"-q", "p", archive});
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(maskLines(readFile(s / "err")),
            "[extract*.cpp,#]Cannot write to standard output: No space left on device\n");
}

}  // namespace
}  // namespace zt
