// Entries decoded ahead of the walk by several threads, against a destination that already
// holds things, and cut short by a signal: the run must leave what one thread leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "e2e.h"

namespace zt {
namespace {

// Deflated entries in a row, in the root and in directories, as most archives hold them.
std::string rowArchive() {
  ZipBuilder b;
  b.dir("a/");
  b.deflated("a/1.txt", textData(3000, 31));
  b.deflated("a/2.txt", textData(2000, 32));
  b.deflated("b.txt", textData(1000, 33));
  b.dir("c/");
  b.deflated("c/d.txt", textData(1200, 34));
  b.deflated("e.txt", textData(900, 35));
  b.deflated("a/3.txt", textData(700, 36));
  return b.finish().bytes();
}

struct Planted {
  Outcome outcome;
  Tree outside;  // what the directory beside the destination holds after the run
};

// Runs the mode (d by default) on the archive into a destination that `plant` filled first;
// beside it lies the directory "outside", holding the file "t", which links may point into.
Planted runPlanted(const std::string& archive, const std::function<void(const fs::path&)>& plant,
                   const std::vector<std::string>& options, const std::string& mode = "d") {
  Scratch s;
  std::string path = archiveFile(s, archive);
  fs::path dest = s / "x";
  fs::create_directories(dest);
  fs::create_directories(s / "outside");
  writeFile(s / "outside" / "t", "keep");
  plant(dest);
  std::vector<std::string> args = options;
  args.insert(args.end(), {mode, path});
  Planted p;
  p.outcome.run = runZipsieve(dest, args);
  p.outcome.run.err = maskLines(p.outcome.run.err);
  p.outcome.files = readTree(dest);
  p.outside = readTree(s / "outside");
  return p;
}

TEST(Parallel, WhatTheDestinationHoldsMeetsEntriesInWalkOrder) {
  const std::string archive = rowArchive();
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> plants = {
      {"nothing", [](const fs::path&) {}},
      {"a file at a name", [](const fs::path& d) { writeFile(d / "b.txt", "old"); }},
      {"a link at a name", [](const fs::path& d) { fs::create_symlink("../outside/t", d / "b.txt"); }},
      {"a dangling link at a name", [](const fs::path& d) { fs::create_symlink("../outside/none", d / "e.txt"); }},
      {"a link to a directory at a name", [](const fs::path& d) { fs::create_directory_symlink("../outside", d / "e.txt"); }},
      {"an empty directory at a name",
       [](const fs::path& d) { fs::create_directories(d / "a" / "2.txt"); }},
      {"a directory with a file at a name",
       [](const fs::path& d) {
         fs::create_directories(d / "a" / "2.txt");
         writeFile(d / "a" / "2.txt" / "in", "in");
       }},
      {"a link on the way", [](const fs::path& d) { fs::create_directory_symlink("../outside", d / "c"); }},
      {"a file where a directory goes", [](const fs::path& d) { writeFile(d / "c", "file"); }},
  };
  for (const char* mode : {"d", "r"}) {
    for (const auto& [what, plant] : plants) {
      SCOPED_TRACE(std::string("mode ") + mode + ", " + what);
      Planted ahead = runPlanted(archive, plant, {"--threads=8"}, mode);
      Planted alone = runPlanted(archive, plant, {"--zlib-only", "--threads=1"}, mode);
      EXPECT_EQ(ahead.outcome.run.status, alone.outcome.run.status);
      EXPECT_EQ(ahead.outcome.run.err, alone.outcome.run.err);
      EXPECT_EQ(ahead.outcome.files, alone.outcome.files);
      EXPECT_EQ(ahead.outside, (Tree{{"t", "keep"}}));
      EXPECT_EQ(alone.outside, (Tree{{"t", "keep"}}));
    }
  }
}

// Entries of a megabyte or more go ahead with their data left in the archive, for the pool
// thread to read: damage, a wrong CRC-32 or a cut inside that data, and a name given twice,
// leave what one thread leaves, and a stored entry of more than one input chunk says each of
// its chunks as the walk reads them.
TEST(Parallel, LargeEntriesReadByThePoolAgreeWithOneThread) {
  const std::string big = randomData(3 << 19, 41);   // deflated, still more than a megabyte
  const std::string huge = textData(40 << 20, 42);   // stored: two chunks of the input buffer
  auto build = [&](std::optional<uint32_t> bigCrc) {
    ZipBuilder b;
    b.deflated("a.txt", textData(3000, 43));
    EntryOpts o;
    o.crc = bigCrc;
    b.entry("d/big.bin", big, o);
    b.deflated("b.txt", textData(2000, 44));
    b.stored("huge.txt", huge);
    b.deflated("d/big.bin", textData(5000, 45));
    b.deflated("c.txt", textData(1000, 46));
    b.finish();
    return b;
  };
  const ZipBuilder sound = build(std::nullopt);
  const std::string& bytes = sound.bytes();
  auto flipped = [&](size_t at) {
    std::string d = bytes;
    d[at] = static_cast<char>(d[at] ^ 0x40);
    return d;
  };
  const size_t bigData = sound.offsetOf(1) + 30 + 9;  // after its header and name
  const size_t hugeData = sound.offsetOf(3) + 30 + 8;
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"the sound archive", bytes},
      {"a wrong CRC-32", build(crc32Of(big) ^ 1).bytes()},
      {"damage in deflated data", flipped(bigData + big.size() / 2)},
      {"damage in stored data", flipped(hugeData + (33 << 20))},
      {"a cut in deflated data", bytes.substr(0, bigData + big.size() / 2)},
      {"a cut in stored data", bytes.substr(0, hugeData + (35 << 20))},
  };
  for (const char* mode : {"d", "r", "t"}) {
    for (const auto& [what, archive] : archives) {
      SCOPED_TRACE(std::string("mode ") + mode + ", " + what);
      Planted ahead = runPlanted(archive, [](const fs::path&) {}, {"--threads=8"}, mode);
      Planted alone = runPlanted(archive, [](const fs::path&) {}, {"--zlib-only", "--threads=1"}, mode);
      EXPECT_EQ(ahead.outcome.run.status, alone.outcome.run.status);
      EXPECT_EQ(ahead.outcome.run.err, alone.outcome.run.err);
      EXPECT_TRUE(ahead.outcome.files == alone.outcome.files) << treeDiff(ahead.outcome.files, alone.outcome.files);
    }
  }
}

// Files that are not yet whole, or wait for their names, never show under a name: a run cut
// short by a signal while many entries are decoded ahead leaves only whole files.
TEST(Parallel, InterruptedRunLeavesOnlyWholeFiles) {
  if (zipsieveWrapped()) GTEST_SKIP() << "the signal would go to the checker";
  ZipBuilder b;
  std::vector<std::string> contents;
  for (int i = 0; i < 400; i++) {
    contents.push_back(textData(1 << 18, 100 + i));
    std::string name = std::to_string(i);
    b.deflated(name.insert(0, 1, 'f'), contents.back());
  }
  const std::string archive = b.finish().bytes();
  Scratch s;
  std::string path = archiveFile(s, archive);
  fs::path dest = s / "x";
  fs::create_directories(dest);
  std::vector<std::string> command = zipsieveCommand({"--threads=8", "d", path});
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || chdir(dest.c_str()) != 0) _exit(121);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(122);
  }
  for (int i = 0; i < 2000 && !fs::exists(dest / "f3"); i++) std::this_thread::sleep_for(std::chrono::microseconds(500));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  Tree left = readTree(dest);
  if (!WIFSIGNALED(st)) GTEST_SKIP() << "the run ended before the signal came";
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  for (const auto& [name, data] : left) {
    ASSERT_EQ(name[0], 'f') << "a file that is no entry's: " << name;
    EXPECT_TRUE(data == contents.at(std::stoul(name.substr(1)))) << name << " is not whole";
  }
}

// Recovery passes over what is no record while entries are still decoded ahead of the walk
// (after a directory entry, which goes ahead with nothing to check after it). The span is
// said in walk order: before the words of the entries after it (a stored entry's progress
// lines), and kept when a later entry is taken back; when an entry before it is taken back,
// the span is forgotten with the words about it, and counted once, when the walk passes it
// again.
TEST(Parallel, RecoverySaysTheSpansSkippedBetweenEntriesAheadInWalkOrder) {
  const std::string big = textData(4 << 20, 47);
  EntryOpts wrong;
  wrong.crc = crc32Of(big) ^ 1;
  ZipBuilder before;
  before.entry("big.txt", big, wrong).dir("d/").raw(std::string(600, 'x'));
  ZipBuilder after;
  after.dir("d/").raw(std::string(600, 'x')).stored("d/s.txt", textData(500, 47)).entry("big.txt", big, wrong);
  const std::vector<std::pair<std::string, ZipBuilder*>> archives = {{"an entry before the span fails", &before},
                                                                     {"an entry after the span fails", &after}};
  for (const auto& [what, b] : archives) {
    for (int i = 0; i < 20; i++) b->deflated("d/" + std::to_string(i) + ".txt", textData(3000, 48 + i));
    const std::string archive = b->finish().bytes();
    for (const char* mode : {"r", "t"}) {
      SCOPED_TRACE(std::string("mode ") + mode + ", " + what);
      Planted ahead = runPlanted(archive, [](const fs::path&) {}, {"--threads=8"}, mode);
      Planted alone = runPlanted(archive, [](const fs::path&) {}, {"--zlib-only", "--threads=1"}, mode);
      const std::string& err = alone.outcome.run.err;
      EXPECT_EQ(alone.outcome.run.status, 1);
      EXPECT_NE(err.find("Skipped 600 bytes at offset"), std::string::npos) << err;
      EXPECT_NE(err.find("damaged, 600 bytes skipped"), std::string::npos) << err;
      EXPECT_EQ(ahead.outcome.run.status, alone.outcome.run.status);
      EXPECT_EQ(ahead.outcome.run.err, err);
      EXPECT_TRUE(ahead.outcome.files == alone.outcome.files) << treeDiff(ahead.outcome.files, alone.outcome.files);
    }
  }
}

// An entry ahead that fails is read again by the walk, which goes on at a local header inside
// its data: that header is met for the first time then, though the walk had gone past it
// before the entry was taken back, and it is counted as one run on one thread counts it (the
// count tells whether the bytes before the first local header held entries).
TEST(Parallel, HeadersMetAfterATakeBackAreCounted) {
  ZipBuilder b;
  b.deflated("lost", textData(500, 40)).deflated("a.txt", textData(4000, 41)).deflated("b.txt", textData(800, 42));
  b.deflated("c.txt", textData(900, 43)).finish();
  std::string bytes = b.bytes();
  bytes[b.offsetOf(0)] = 'X';  // a prefix that held an entry
  // a.txt's data runs on over b.txt and is damaged at once: the walk on one thread finds b.txt
  // inside it, the pool's walk goes past it to c.txt first.
  const size_t aAt = b.offsetOf(1), aData = aAt + 30 + 5;
  const uint32_t over = static_cast<uint32_t>(b.offsetOf(3) - aData);
  bytes.replace(aAt + 18, 4, le32(over));
  bytes[aData] = '\xff';
  const std::string summary =
      "[zuroz.cpp,#]The central directory names 4 entries, the walk met 3: the bytes skipped before the first local "
      "header held entries\n";
  std::string one;
  for (const char* threads : {"--threads=1", "--threads=8"}) {
    SCOPED_TRACE(threads);
    Scratch s;
    const std::string path = archiveFile(s, bytes);
    RunResult r = runZipsieve(s / "x", {threads, "d", path});
    EXPECT_EQ(r.status, 1);
    const std::string err = maskLines(r.err);
    EXPECT_NE(err.find(summary), std::string::npos) << err;
    if (one.empty()) one = err;
    else EXPECT_EQ(err, one);
  }
}

}  // namespace
}  // namespace zt
