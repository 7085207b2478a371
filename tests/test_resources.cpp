// Resources: the peak resident memory of a run, as the child's own accounting reports it,
// on a small archive and on one that fills both buffers and inflates to more than 1 GiB.
// The two 32 MiB buffers and zlib's state bound it, whatever the size of the output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "e2e.h"

namespace zt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The bound: both buffers, plus room for the program, its libraries and zlib's state. The
// sanitizer build adds its runtime and shadow memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKiB = (2 * 32 + 96) * 1024;
#else
constexpr long kBoundKiB = (2 * 32 + 32) * 1024;
#endif

std::string deflateStep(z_stream& s, const std::string& in, int flush) {
  std::string out(deflateBound(&s, in.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, flush);
  out.resize(out.size() - s.avail_out);
  return out;
}

// Raw deflate data of `mib` MiB of zero bytes, made in a moment: after a full flush deflate
// starts afresh, so every MiB of zeros compresses to the same piece, and the stream is that
// piece repeated and closed by an empty final block.
std::string deflatedZeros(size_t mib) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(kMiB, '\0');
  std::string piece = deflateStep(s, zeros, Z_FULL_FLUSH);
  EXPECT_EQ(deflateStep(s, zeros, Z_FULL_FLUSH), piece);
  std::string last = deflateStep(s, "", Z_FINISH);
  deflateEnd(&s);
  std::string out;
  out.reserve(piece.size() * mib + last.size());
  for (size_t i = 0; i < mib; i++) out += piece;
  return out + last;
}

uint32_t crcOfZeros(size_t mib) {
  const std::string zeros(kMiB, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < mib; i++) crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  return static_cast<uint32_t>(crc);
}

#ifndef ZIPSIEVE_RSS_PROBE
#error "ZIPSIEVE_RSS_PROBE must name the probe that measures a run"
#endif

// A child's peak resident set counts what its parent's image held when the child was
// started (this process holds the archives). So the tool is started by a small probe
// (tests/rss_probe.cpp) that forks it from its own small image and collects it itself with
// wait4, whose account is then the tool's own; nothing depends on who else reaps what.
long toolPeakKiB(const fs::path& cwd, const std::vector<std::string>& args, RunResult& r) {
  const fs::path report = cwd.parent_path() / ".peak";
  std::vector<std::string> command = {ZIPSIEVE_RSS_PROBE, report.string()};
  for (const std::string& a : zipsieveCommand(args)) command.push_back(a);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::path outPath = cwd.parent_path() / ".stdout";
  fs::path errPath = cwd.parent_path() / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t probe = -1;
  int e = posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(e, 0) << strerror(e);
  int st = 0;
  while (e == 0 && waitpid(probe, &st, 0) < 0 && errno == EINTR) {
  }
  long kib = 0;
  int status = -1;
  std::istringstream(readFile(report)) >> kib >> status;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == status) << "the probe failed: " << st;
  r.status = status;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return kib;
}

// Runs extraction on the archive with the named output files sent to /dev/null (so that a
// gigabyte of output costs no disk) and returns the tool's peak resident set in KiB.
long peakRssKiB(const std::string& archive, const std::vector<std::string>& toNull, const std::string& expectedErr) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  for (const std::string& n : toNull) fs::create_symlink("/dev/null", s / "x" / n);
  RunResult r;
  long kib = toolPeakKiB(s / "x", {"d", path}, r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(maskLines(r.err), expectedErr);
  return kib;
}

TEST(Resources, PeakMemoryStaysWithinTheTwoBuffers) {
  if (zipsieveWrapped()) GTEST_SKIP() << "the wrapper's memory is not the tool's";
  const size_t zerosMiB = 1024;
  const size_t storedMiB = 36;  // more than one chunk: the input buffer is filled
  EntryOpts zeros;
  zeros.stored = deflatedZeros(zerosMiB);
  zeros.uncompSize = static_cast<uint32_t>(zerosMiB * kMiB);
  zeros.crc = crcOfZeros(zerosMiB);
  {
    // The piece repeats as it should: the first 2 MiB of the stream inflate to zeros.
    std::string head = zeros.stored->substr(0, 2 * (zeros.stored->size() - 2) / zerosMiB);
    z_stream s{};
    ASSERT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    std::string out(2 * kMiB + 1, 'x');
    s.next_in = reinterpret_cast<Bytef*>(head.data());
    s.avail_in = static_cast<uInt>(head.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(s.total_out, 2 * kMiB);
    EXPECT_EQ(out.find_first_not_of('\0'), 2 * kMiB);
    inflateEnd(&s);
  }
  const std::string storedProgress = "[extract*.cpp,#]Writing Uncompressed data [stored.bin," + std::to_string(0x2000000) +
                                     "," + std::to_string(0x2000000 - 2) + "]\n[extract*.cpp,#]Writing Uncompressed data [stored.bin," +
                                     std::to_string(storedMiB * kMiB + 2) + "," +
                                     std::to_string(storedMiB * kMiB + 2 - 0x2000000) + "]\n";
  struct {
    std::string name;
    std::string archive;
    std::vector<std::string> toNull;
    std::string err;
  } cases[] = {
      {"small", ZipBuilder().dir("d/").stored("d/a.txt", "0123456789").deflated("d/b.txt", textData(3000)).finish().bytes(),
       {}, "[extract*.cpp,#]Writing Uncompressed data [d/a.txt,12,10]\n" + kEnd},
      {"gigabyte",
       ZipBuilder().stored("stored.bin", std::string(storedMiB * kMiB, '\0')).entry("zeros.bin", "", zeros).finish().bytes(),
       {"stored.bin", "zeros.bin"}, storedProgress + kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long kib = peakRssKiB(c.archive, c.toNull, c.err);
    std::cout << "peak resident memory, " << c.name << " archive (" << c.archive.size() << " bytes): " << kib << " KiB\n";
    RecordProperty("peak_rss_kib_" + c.name, static_cast<int>(kib));
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, kBoundKiB);
  }
}

// A header that declares a petabyte of deflated data in an archive of a hundred bytes: the
// entry is cut short at once, on any number of threads, at no more memory than a small run.
TEST(Resources, DataBeyondTheFileCostsNoMemory) {
  if (zipsieveWrapped()) GTEST_SKIP() << "the wrapper's memory is not the tool's";
  EntryOpts o;
  o.compSize = 0xFFFFFFFF;
  o.uncompSize = 0xFFFFFFFF;
  o.extra = le16(1) + le16(16) + le64(16 * kMiB) + le64(uint64_t{1} << 50);
  o.stored = deflateRaw(textData(3000));
  Scratch s;
  const std::string path = archiveFile(s, ZipBuilder().entry("big.txt", "", o).bytes());
  RunResult r;
  const long kib = toolPeakKiB(s / "x", {"--threads=8", "d", path}, r);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Entry cut short[big.txt]"), std::string::npos) << r.err;
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, kBoundKiB);
}

}  // namespace
}  // namespace zt
