// The archive reader: the same bytes in the same order from a file and from a pipe, and
// moves back served from the bytes last read, and whole copies of large runs of bytes.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "e2e.h"
#include "zuroz.h"

namespace zt {
namespace {

// Opens `data` either as a file or as a pipe fed by a thread.
class Source {
 public:
  Source(const std::string& data, bool pipe) {
    if (!pipe) {
      path_ = (s_.dir() / "data").string();
      writeFile(path_, data);
      return;
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    path_ = "/dev/fd/" + std::to_string(fds[0]);
    feeder_ = std::thread([fd = fds[1], data] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      ::close(fd);
    });
  }
  ~Source() {
    if (feeder_.joinable()) feeder_.join();
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  const std::string& path() const { return path_; }

 private:
  Scratch s_;
  std::string path_;
  int readEnd_ = -1;
  std::thread feeder_;
};

std::string take(ArchiveReader& r, unsigned char* at, int64_t n) {
  int64_t got = r.read(at, n);
  EXPECT_GE(got, 0);
  return std::string(reinterpret_cast<char*>(at), static_cast<size_t>(got < 0 ? 0 : got));
}

TEST(Reader, MovesBackAreServedFromTheLastRead) {
  std::string data = randomData(3 * 1024 * 1024 + 17, 7);
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    Source src(data, pipe);
    ArchiveReader r;
    ASSERT_TRUE(r.open(src.path().c_str()));
    std::vector<unsigned char> buf(2 * 1024 * 1024);
    unsigned char small[8];
    std::string seen;
    // A big read, half of it handed back; a small read; a read into the buffer's start that
    // the handed-back bytes serve only in part, then a move back inside that one.
    seen += take(r, buf.data() + 2, 1000000);
    ASSERT_EQ(r.unread(buf.data() + 2 + 500000, 500000), 0);
    seen.resize(seen.size() - 500000);
    seen += take(r, small, 4);
    seen += take(r, buf.data() + 2, 1000);
    ASSERT_EQ(r.unread(buf.data() + 2 + 600, 400), 0);
    seen.resize(seen.size() - 400);
    EXPECT_EQ(r.offset(), seen.size());
    seen += take(r, buf.data(), 2000000);
    seen += take(r, small, 3);
    while (true) {
      std::string more = take(r, buf.data(), 70000);
      if (more.empty()) break;
      seen += more;
    }
    EXPECT_EQ(seen.size(), data.size());
    EXPECT_TRUE(seen == data);
    EXPECT_EQ(r.offset(), data.size());
  }
}

TEST(Reader, OnlyTheLastReadCanBeHandedBack) {
  Source src(randomData(1000), false);
  ArchiveReader r;
  ASSERT_TRUE(r.open(src.path().c_str()));
  unsigned char buf[600];
  ASSERT_EQ(r.read(buf, 500), 500);
  EXPECT_EQ(r.unread(buf + 100, 300), -1);  // not the end of the last read
  EXPECT_EQ(r.unread(buf, 501), -1);        // more than was read
  EXPECT_EQ(r.unread(buf + 400, 100), 0);
  EXPECT_EQ(r.offset(), 400u);
}

// A whole copy fills the output from any offset, with any number of threads, and moves the
// reader past what it copied; where it cannot be done it leaves the output as it stood and
// the reader where it was, for the bytes to be read as usual.
TEST(Reader, WholeCopiesFillTheOutputOrLeaveEverythingAsItWas) {
  const std::string data = randomData((13 << 20) + 12345, 41);
  const std::string before(5000, 'x');  // the output's bytes before the copy: not a page
  const size_t from = 777, tail = 100;
  const uint64_t n = data.size() - from - tail;
  const std::string bytes = data.substr(from, n);
  const uint32_t want = crc32Update(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  Source src(data, false);
  Scratch s;
  const std::string out = (s.dir() / "out").string();
  auto readerAt = [&](ArchiveReader& r) {
    ASSERT_TRUE(r.open(src.path().c_str()));
    std::vector<unsigned char> skip(from);
    ASSERT_EQ(r.read(skip.data(), static_cast<int64_t>(from)), static_cast<int64_t>(from));
  };
  for (int threads : {1, 3, 4, 16}) {
    SCOPED_TRACE(threads);
    writeFile(out, before);
    ArchiveReader r;
    readerAt(r);
    const int fd = open(out.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t crc = 0;
    EXPECT_EQ(r.copyInto(fd, before.size(), n, threads, &crc), 0);
    close(fd);
    EXPECT_EQ(crc, want);
    EXPECT_EQ(r.offset(), from + n);
    unsigned char rest[200];
    EXPECT_TRUE(take(r, rest, sizeof rest) == data.substr(from + n));
    EXPECT_TRUE(readFile(out) == before + bytes);
  }
  struct Refused {
    const char* name;
    int flags;    // how the output is opened
    uint64_t n;   // how much is asked for
  };
  const Refused refused[] = {
      {"an output that cannot be mapped for writing", O_WRONLY, n},
      {"more than the archive holds", O_RDWR, n + tail + 1},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    writeFile(out, before);
    ArchiveReader r;
    readerAt(r);
    const int fd = open(out.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    uint32_t crc = 0;
    EXPECT_NE(r.copyInto(fd, before.size(), c.n, 4, &crc), 0);
    close(fd);
    EXPECT_EQ(r.offset(), from);
    unsigned char next[16];
    EXPECT_TRUE(take(r, next, sizeof next) == data.substr(from, sizeof next));
    EXPECT_TRUE(readFile(out) == before);
  }
  // A pipe has no bytes to be copied but by reading them.
  Source piped(data.substr(0, 4096), true);  // what a pipe takes without a reader
  ArchiveReader r;
  ASSERT_TRUE(r.open(piped.path().c_str()));
  writeFile(out, before);
  const int fd = open(out.c_str(), O_RDWR);
  uint32_t crc = 0;
  EXPECT_NE(r.copyInto(fd, before.size(), 1000, 4, &crc), 0);
  close(fd);
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_TRUE(readFile(out) == before);
}

}  // namespace
}  // namespace zt
