// The archive reader: the same bytes in the same order from a file and from a pipe, and
// moves back served from the bytes last read.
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

}  // namespace
}  // namespace zt
