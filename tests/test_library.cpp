// test_library.cpp - the library's C++ and C interfaces against the tool: one table of archives
// (sound, streamed, damaged, cut, encrypted, several methods), read through a path, a
// descriptor and read functions of every stride, must give the entries, bytes, outcomes and
// messages the tool gives (mode p for the plain walk, mode t for recovery); then an entry left
// half-read, the errors, the output limit, and archives on several threads at once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e.h"
#include "zipsieve/zipsieve.hpp"

extern "C" char* zsCProbe(const char* path, int recover, size_t stride, size_t readSize, const char* password);
extern "C" char* zsCModes(const char* path, unsigned threads);

namespace zt {
namespace {

const std::string kPassword = "SECRET";

// The traditional PKWARE scheme (APPNOTE 6.1), enough to encrypt a fixture.
std::string zipCrypt(const std::string& pw, const std::string& data, uint8_t check) {
  uint32_t k[3] = {0x12345678, 0x23456789, 0x34567890};
  auto crc = [](uint32_t c, unsigned char b) {
    c ^= b;
    for (int i = 0; i < 8; i++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
  };
  auto update = [&](unsigned char p) {
    k[0] = crc(k[0], p);
    k[1] = (k[1] + (k[0] & 0xff)) * 134775813u + 1;
    k[2] = crc(k[2], static_cast<unsigned char>(k[1] >> 24));
  };
  for (unsigned char c : pw) update(c);
  std::string out;
  for (char c : randomData(11, 7) + std::string(1, static_cast<char>(check)) + data) {
    uint32_t t = (k[2] | 2) & 0xffff;
    out += static_cast<char>(static_cast<unsigned char>(c) ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
    update(static_cast<unsigned char>(c));
  }
  return out;
}

EntryOpts method(uint16_t m) {
  EntryOpts o;
  o.method = m;
  return o;
}

EntryOpts encryptedOpts(const std::string& content) {
  EntryOpts o;
  o.flags = 1;
  o.stored = zipCrypt(kPassword, compressAs(8, content), static_cast<uint8_t>(crc32Of(content) >> 24));
  return o;
}

struct LibCase {
  std::string name;
  std::string archive;
  bool password = false;
};

std::vector<LibCase> cases() {
  const std::string text = textData(70000, 3);
  const std::string noise = randomData(5000, 4);
  std::vector<LibCase> t;
  t.push_back({"sound, several methods", ZipBuilder()
                                             .deflated("a.txt", text)
                                             .stored("b.bin", noise)
                                             .dir("d/")
                                             .entry("d/bz", text, method(12))
                                             .entry("d/lzma", text, method(14))
                                             .entry("d/zstd", text, method(93))
                                             .entry("d/xz", text, method(95))
                                             .entry("empty", "", method(0))
                                             .finish()
                                             .bytes()});
  t.push_back({"streamed", ZipBuilder()
                               .entry("s.txt", text, streamedOpts(8))
                               .entry("s.bin", noise, streamedOpts(0))
                               .deflated("after", "after")
                               .finish()
                               .bytes()});
  EntryOpts badCrc;
  badCrc.crc = crc32Of(text) ^ 1;
  t.push_back({"CRC-32 error", ZipBuilder().entry("bad", text, badCrc).deflated("next", "next").finish().bytes()});
  {
    ZipBuilder b;
    b.deflated("first", "first").deflated("broken", text).deflated("last", "last").finish();
    std::string bytes = b.bytes();
    bytes[b.offsetOf(1) + 30 + 6 + 200] ^= 0x55;
    t.push_back({"damaged deflate data", bytes});
  }
  {
    ZipBuilder b;
    b.deflated("whole", "whole").deflated("cut", text);
    t.push_back({"cut inside an entry", b.bytes().substr(0, b.offsetOf(1) + 30 + 3 + 900)});
  }
  t.push_back({"encrypted with the password",
               ZipBuilder().entry("secret", text, encryptedOpts(text)).deflated("plain", "plain").finish().bytes(), true});
  t.push_back({"encrypted, no password",
               ZipBuilder().entry("secret", text, encryptedOpts(text)).deflated("plain", "plain").finish().bytes()});
  EntryOpts ppmd = method(98);
  ppmd.stored = "not really ppmd";
  t.push_back({"a method not decoded", ZipBuilder().entry("p", "x", ppmd).stored("s", "s").finish().bytes()});
  {
    ZipBuilder b;
    b.deflated("first", "first").deflated("lost", text).deflated("last", "last").finish();
    std::string bytes = b.bytes();
    bytes[b.offsetOf(1)] = 'X';  // the local header's signature: only the central directory names it
    t.push_back({"a local header lost", bytes});
  }
  t.push_back({"garbage", std::string(3000, 'x')});
  return t;
}

// One entry as a walk gives it.
struct Seen {
  std::string name;
  std::string bytes;
  std::string word;
  std::string reason;
  uint32_t mode = 0;
  std::string linkTarget;
};

struct Walk {
  std::vector<Seen> entries;
  std::vector<std::string> messages;  // every message of the walk
  bool whole = false;
};

std::string masked(const std::string& line) { return maskLines(line); }

// The tool on the archive, from a file or through a pipe: mode p (its bytes on standard
// output, in order) or t, with the report for the outcomes.
Walk toolWalk(const std::string& archive, bool recover, bool password, bool pipe) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  std::vector<std::string> args = {"-q", "--report=" + (s / "report").string(), recover ? "t" : "p", path};
  if (password) {
    writeFile(s / "pw", kPassword + "\n");
    args.insert(args.begin(), "--password-file=" + (s / "pw").string());
  }
  if (pipe) args.back() = "-";
  RunResult r = runZipsieve(s.dir(), args, path, true);
  Walk w;
  w.whole = r.status == 0;
  std::istringstream lines(readFile(s / "report"));
  std::string line;
  const std::regex field("\"(name|outcome|reason|written)\":(\"((\\\\.|[^\"\\\\])*)\"|null|[0-9]+)");
  while (std::getline(lines, line)) {
    if (line.find("\"summary\"") != std::string::npos) continue;
    Seen e;
    for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
      std::string key = (*it)[1], value = (*it)[3];
      if (key == "name") e.name = value;
      if (key == "outcome") e.word = value;
      if (key == "reason") e.reason = value;
    }
    w.entries.push_back(e);
  }
  // In p mode the entries' bytes follow each other on standard output: the library's walk
  // puts its entries' bytes together in the same way for the comparison.
  std::istringstream err(maskLines(r.err));
  while (std::getline(err, line)) w.messages.push_back(line);
  w.messages.push_back("stdout:" + r.out);
  return w;
}

// A read function over bytes in memory that gives at most `stride` bytes a call (0: all asked).
zipsieve::ReadFunction memoryReader(std::shared_ptr<const std::string> data, size_t stride) {
  auto at = std::make_shared<size_t>(0);
  return [data, stride, at](void* buf, size_t n) -> std::ptrdiff_t {
    size_t k = std::min({n, data->size() - *at, stride ? stride : n});
    memcpy(buf, data->data() + *at, k);
    *at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

enum class Source { kPath, kFd, kReader };

Walk libraryWalk(const std::string& archive, bool recover, bool password, Source source, size_t stride,
                 size_t readSize, unsigned threads = 1) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  zipsieve::Options o;
  o.recover = recover;
  o.hasPassword = password;
  o.password = password ? kPassword : "";
  o.threads = threads;
  zipsieve::Error err;
  std::unique_ptr<zipsieve::Archive> a;
  if (source == Source::kPath) a = zipsieve::Archive::openPath(path, o, &err);
  if (source == Source::kFd) {
    int fd = open(path.c_str(), O_RDONLY);
    a = zipsieve::Archive::openFd(fd, o, &err);
    close(fd);  // the archive holds its own
  }
  if (source == Source::kReader) a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), stride), o, &err);
  EXPECT_TRUE(a) << err.message;
  Walk w;
  if (!a) return w;
  zipsieve::EntryInfo e;
  std::string out;
  while (!(err = a->next(&e))) {
    Seen seen;
    seen.name = e.storedName;
    seen.mode = e.mode;
    seen.linkTarget = e.linkTarget;
    std::string buf(readSize, '\0');
    size_t got = 0;
    while (!(err = a->read(buf.data(), readSize, &got)) && got > 0) {
      EXPECT_LE(got, readSize);
      seen.bytes.append(buf.data(), got);
    }
    EXPECT_FALSE(err) << err.message;
    seen.word = a->outcome().word;
    seen.reason = a->outcome().reason;
    for (const std::string& m : a->outcome().messages) w.messages.push_back(masked(m));
    out += seen.bytes;
    w.entries.push_back(seen);
  }
  EXPECT_EQ(err.status, zipsieve::Status::kEnd) << err.message;
  for (const std::string& m : a->messages()) w.messages.push_back(masked(m));
  w.messages.push_back("stdout:" + (recover ? "" : out));
  w.whole = a->whole();
  return w;
}

// The same entries, outcomes and words; the messages the same lines (the library keeps an
// entry's lines with it, so only their set is compared with the tool's stream).
void expectSameWalk(const Walk& lib, const Walk& tool) {
  EXPECT_EQ(lib.whole, tool.whole);
  ASSERT_EQ(lib.entries.size(), tool.entries.size());
  for (size_t i = 0; i < lib.entries.size(); i++) {
    SCOPED_TRACE(tool.entries[i].name);
    EXPECT_EQ(lib.entries[i].name, tool.entries[i].name);
    EXPECT_EQ(lib.entries[i].word, tool.entries[i].word);
    EXPECT_EQ(lib.entries[i].reason, tool.entries[i].reason);
  }
  std::vector<std::string> a = lib.messages, b = tool.messages;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

struct Reading {
  const char* name;
  Source source;
  size_t stride;    // a read function's bytes a call at most (0: what is asked)
  size_t readSize;  // the caller's pieces
};

const Reading kReadings[] = {
    {"path, pieces of 4096", Source::kPath, 0, 4096},
    {"descriptor, pieces of 1", Source::kFd, 0, 1},
    {"reader of 1 byte, pieces of 65536", Source::kReader, 1, 65536},
    {"reader of 7 bytes, pieces of 333", Source::kReader, 7, 333},
    {"reader of everything, pieces of 1 MiB", Source::kReader, 0, 1 << 20},
};

TEST(Library, GivesWhatTheToolGives) {
  for (const LibCase& c : cases()) {
    for (bool recover : {false, true}) {
      // A path or a descriptor of a file is read as the tool reads a file; a read function
      // as it reads a pipe.
      Walk fromFile = toolWalk(c.archive, recover, c.password, false);
      Walk fromPipe = toolWalk(c.archive, recover, c.password, true);
      EXPECT_EQ(fromPipe.entries.empty(), c.name == "garbage") << c.name;
      for (const Reading& r : kReadings) {
        const Walk& tool = r.source == Source::kReader ? fromPipe : fromFile;
        // One byte a call through every case would take long; one case shows it.
        if (r.stride == 1 && c.name != "streamed" && c.name != "damaged deflate data") continue;
        // Decoding ahead of the caller changes nothing of what comes out, bytes included.
        Walk handedOver;
        for (unsigned threads : {1u, 2u}) {
          SCOPED_TRACE(c.name + (recover ? ", recovery, " : ", ") + r.name + ", threads " + std::to_string(threads));
          Walk w = libraryWalk(c.archive, recover, c.password, r.source, r.stride, r.readSize, threads);
          expectSameWalk(w, tool);
          if (threads == 1) {
            handedOver = w;
            continue;
          }
          ASSERT_EQ(w.entries.size(), handedOver.entries.size());
          for (size_t i = 0; i < w.entries.size(); i++) EXPECT_TRUE(w.entries[i].bytes == handedOver.entries[i].bytes) << i;
        }
      }
    }
  }
}

// The bytes of intact entries are the entries' contents, in both walks.
TEST(Library, IntactBytesAreTheContents) {
  const std::string text = textData(200000, 9);
  std::string archive = ZipBuilder().deflated("t", text).entry("z", text, method(93)).stored("s", "s").finish().bytes();
  for (bool recover : {false, true}) {
    Walk w = libraryWalk(archive, recover, false, Source::kReader, 4099, 1000);
    ASSERT_EQ(w.entries.size(), 3u);
    EXPECT_EQ(w.entries[0].bytes, text);
    EXPECT_EQ(w.entries[1].bytes, text);
    EXPECT_EQ(w.entries[2].bytes, "s");
    EXPECT_TRUE(w.whole);
  }
}

// An entry whose local header is gone comes out through the central directory, after the
// others, with its bytes: from a file by a second reading, from a stream out of the bytes the
// walk passed over and kept.
TEST(Library, RecoveryThroughTheCentralDirectory) {
  const std::string text = textData(30000, 5);
  ZipBuilder b;
  b.deflated("first", "first").deflated("lost", text).stored("last", "last").finish();
  std::string bytes = b.bytes();
  bytes[b.offsetOf(1)] = 'X';
  for (Source source : {Source::kPath, Source::kFd, Source::kReader}) {
    SCOPED_TRACE(static_cast<int>(source));
    Walk w = libraryWalk(bytes, true, false, source, 0, 4096);
    ASSERT_EQ(w.entries.size(), 3u);
    EXPECT_EQ(w.entries[1].name, "last");
    EXPECT_EQ(w.entries[2].name, "lost");
    EXPECT_FALSE(w.whole);
    EXPECT_EQ(w.entries[2].word, "recovered through the central directory");
    EXPECT_TRUE(w.entries[2].bytes == text) << w.entries[2].bytes.size() << " bytes";
  }
}

EntryOpts unixMode(uint32_t mode, uint16_t method = 8) {
  EntryOpts o;
  o.method = method;
  o.externalAttrs = mode << 16;
  return o;
}

uint32_t le16At(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t le32At(const std::string& b, size_t at) { return le16At(b, at) | le16At(b, at + 2) << 16; }

// Sets the 4 bytes at `at` of the central header of entry `i` (0: its signature, 42: its
// local header's offset) to `v`.
void patchCentral(std::string* bytes, size_t centralAt, size_t i, size_t at, uint32_t v) {
  size_t p = centralAt;
  for (size_t k = 0; k < i; k++) p += 46 + le16At(*bytes, p + 28) + le16At(*bytes, p + 30) + le16At(*bytes, p + 32);
  bytes->replace(p + at, 4, le32(v));
}

struct ModeCase {
  std::string name;
  std::string archive;
  bool recover;
  std::vector<std::string> want;  // "name mode target" from a file, in octal
};

std::string modeLine(const Seen& e) {
  char m[16];
  snprintf(m, sizeof m, "%o", e.mode);
  return e.name + " " + m + (e.linkTarget.empty() ? "" : " -> " + e.linkTarget);
}

size_t centralAt(const std::string& bytes) { return le32At(bytes, bytes.size() - 22 + 16); }

std::vector<ModeCase> modeCases() {
  const std::string text = textData(50000, 7);
  auto base = [&] {
    ZipBuilder b;
    b.entry("f", text, unixMode(0100644))
        .entry("x", "#!/bin/sh\n", unixMode(0100755, 0))
        .entry("d/", "", unixMode(040750, 0))
        .entry("l", "d/target", unixMode(0120777))
        .entry("s", "setuid", unixMode(0104711));
    return b;
  };
  const std::vector<std::string> all = {"f 100644", "x 100755", "d/ 40750", "l 120777 -> d/target", "s 104711"};
  std::vector<ModeCase> t;
  t.push_back({"Unix modes and a link", base().finish().bytes(), false, all});
  t.push_back({"the same, recovering", base().finish().bytes(), true, all});
  {
    EntryOpts dos = unixMode(0100644);
    dos.madeBy = 0x0014;  // MS-DOS: the attributes' high half means nothing
    t.push_back({"made on MS-DOS", ZipBuilder().entry("f", "f", dos).stored("g", "g").finish().bytes(), false,
                 {"f 0", "g 0"}});
  }
  t.push_back({"no central directory", base().bytes(), false, {"f 0", "x 0", "d/ 0", "l 0", "s 0"}});
  {
    std::string b = base().finish().bytes();
    t.push_back({"cut in the central directory", b.substr(0, centralAt(b) + 100), false, {"f 0", "x 0", "d/ 0", "l 0", "s 0"}});
  }
  {
    std::string b = base().finish().bytes();
    patchCentral(&b, centralAt(b), 2, 0, 0x12345678);  // a header's signature (and the next ones) lost
    t.push_back({"a central header damaged", b, false, {"f 100644", "x 100755", "d/ 0", "l 0", "s 0"}});
  }
  {
    std::string b = base().finish().bytes();
    ZipBuilder ref = base();
    // Two headers give each other's offsets, a third one past the file's end: their names
    // do not match the entries there.
    patchCentral(&b, centralAt(b), 0, 42, static_cast<uint32_t>(ref.offsetOf(1)));
    patchCentral(&b, centralAt(b), 1, 42, 0);
    patchCentral(&b, centralAt(b), 3, 42, 0x7fffffff);
    t.push_back({"offsets that lie", b, false, {"f 0", "x 0", "d/ 40750", "l 0", "s 104711"}});
  }
  {
    std::string b = base().finish().bytes();
    b.replace(b.size() - 22 + 16, 4, le32(0xfffffff0));  // the directory's offset past the end
    t.push_back({"an end record that lies", b, false, {"f 0", "x 0", "d/ 0", "l 0", "s 0"}});
  }
  {
    std::string b = base().finish().bytes();
    size_t cd = centralAt(b);
    b.replace(cd + 4 + 24, 2, le16(0xffff));  // a name running past the directory's end
    t.push_back({"a name longer than the directory", b, false, {"f 0", "x 0", "d/ 0", "l 0", "s 0"}});
  }
  // A program in front whose writer left the offsets counting from the archive's start.
  t.push_back({"a program in front", std::string(1000, 'P') + base().finish().bytes(), false, all});
  {
    ZipBuilder b = base();
    b.centralDirectory().zip64EndRecord().zip64Locator();
    std::string bytes = b.bytes() + le32(0x06054b50) + le16(0) + le16(0) + le16(0xffff) + le16(0xffff) +
                        le32(0xffffffff) + le32(0xffffffff) + le16(0);
    t.push_back({"a ZIP64 end record", bytes, false, all});
  }
  {
    EntryOpts bad = unixMode(0120777);
    bad.crc = crc32Of("target") ^ 1;
    EntryOpts zero = unixMode(0120777, 0);
    t.push_back({"links that are no links",
                 ZipBuilder()
                     .entry("long", text, unixMode(0120777))  // longer than a target can be
                     .entry("bad", "target", bad)
                     .entry("zero", std::string("a\0b", 3), zero)
                     .entry("empty", "", zero)
                     .entry("dir/", "", zero)
                     .finish()
                     .bytes(),
                 true, {"long 120777", "bad 120777", "zero 120777", "empty 120777", "dir/ 120777"}});
  }
  {
    // A link whose local header is lost comes out of a file through the central directory.
    ZipBuilder b = base();
    b.finish();
    std::string bytes = b.bytes();
    bytes[b.offsetOf(3)] = 'X';
    t.push_back({"a link recovered through the central directory", bytes, true,
                 {"f 100644", "x 100755", "d/ 40750", "s 104711", "l 120777 -> d/target"}});
  }
  return t;
}

// The central directory of a file gives modes and link targets; whatever it says, the
// entries, their bytes and outcomes are those a stream of the same archive gives (a stream
// gives no modes).
TEST(Library, ModesAndLinksFromTheCentralDirectory) {
  for (const ModeCase& c : modeCases()) {
    SCOPED_TRACE(c.name);
    Walk stream = libraryWalk(c.archive, c.recover, false, Source::kReader, 0, 4096);
    for (Source source : {Source::kPath, Source::kFd}) {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(source == Source::kPath ? "path" : "descriptor") + ", threads " + std::to_string(threads));
        Walk w = libraryWalk(c.archive, c.recover, false, source, 0, 4096, threads);
        std::vector<std::string> got;
        for (const Seen& e : w.entries) got.push_back(modeLine(e));
        EXPECT_EQ(got, c.want);
        // Entries the walk met are the stream's; recovery reads a file again for the lost.
        ASSERT_GE(w.entries.size(), stream.entries.size());
        for (size_t i = 0; i < stream.entries.size(); i++) {
          const Seen &a = w.entries[i], &b = stream.entries[i];
          if (b.word == "damaged" && b.reason == "named by the central directory") continue;
          EXPECT_EQ(a.name + "|" + a.word + "|" + a.reason, b.name + "|" + b.word + "|" + b.reason);
          EXPECT_TRUE(a.bytes == b.bytes) << a.name;
          EXPECT_EQ(b.mode, 0u);
          EXPECT_EQ(b.linkTarget, "");
        }
      }
    }
  }
}

TEST(Library, EntryInfo) {
  EntryOpts timed;
  timed.dosTime = (13 << 11) | (14 << 5) | 10;  // 13:14:20
  timed.dosDate = ((2020 - 1980) << 9) | (5 << 5) | 17;
  std::string archive = ZipBuilder()
                            .entry("../up/name", "content", timed)
                            .entry("s", "streamed data", streamedOpts(8))
                            .dir("d/")
                            .finish()
                            .bytes();
  zipsieve::Error err;
  auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 0), {}, &err);
  ASSERT_TRUE(a);
  zipsieve::EntryInfo e;
  ASSERT_FALSE(a->next(&e));
  EXPECT_EQ(e.storedName, "../up/name");
  EXPECT_EQ(e.name, "up/name");
  EXPECT_EQ(e.method, 8);
  EXPECT_EQ(e.size, 7u);
  EXPECT_EQ(e.crc32, crc32Of("content"));
  EXPECT_EQ(e.offset, 0u);
  EXPECT_FALSE(e.streamed || e.encrypted || e.directory);
  ASSERT_TRUE(e.hasTime);
  struct tm tm {};
  time_t t = static_cast<time_t>(e.mtime);
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, 120);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_sec, 20);
  ASSERT_FALSE(a->next(&e));
  EXPECT_TRUE(e.streamed);
  EXPECT_EQ(e.size, 0u);
  ASSERT_FALSE(a->skip());
  EXPECT_TRUE(a->outcome().intact());
  EXPECT_TRUE(a->outcome().tallied);
  EXPECT_EQ(a->outcome().size, 13u);  // a streamed entry's size comes with its end
  EXPECT_EQ(a->outcome().crc32, crc32Of("streamed data"));
  ASSERT_FALSE(a->next(&e));
  EXPECT_TRUE(e.directory);
  EXPECT_EQ(a->next(&e).status, zipsieve::Status::kEnd);
  EXPECT_EQ(a->next(&e).status, zipsieve::Status::kEnd);  // and stays there
  EXPECT_TRUE(a->whole());
}

// An entry left half-read is read past (and still checked) by the next step.
TEST(Library, EntryLeftHalfRead) {
  const std::string text = textData(3000000, 5);
  EntryOpts bad;
  bad.crc = crc32Of(text) ^ 1;
  std::string archive = ZipBuilder().deflated("big", text).entry("bad", text, bad).stored("last", "last").finish().bytes();
  for (int run = 0; run < 4; run++) {
    const unsigned threads = run < 2 ? 1 : 3;
    const bool recover = run % 2 == 1;
    SCOPED_TRACE(std::to_string(threads) + (recover ? " threads, recovering" : " threads"));
    zipsieve::Options o;
    o.recover = recover;
    o.threads = threads;
    zipsieve::Error err;
    auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 1000), o, &err);
    ASSERT_TRUE(a);
    zipsieve::EntryInfo e;
    char buf[10];
    size_t got;
    ASSERT_FALSE(a->next(&e));
    ASSERT_FALSE(a->read(buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), text.substr(0, got));
    ASSERT_FALSE(a->next(&e));
    EXPECT_EQ(e.name, "bad");
    EXPECT_TRUE(a->outcome().intact());  // the big one's
    ASSERT_FALSE(a->read(buf, sizeof buf, &got));
    if (!recover) continue;  // the walk ends at the damage
    ASSERT_FALSE(a->next(&e));
    EXPECT_EQ(a->outcome().word, "damaged");
    EXPECT_EQ(a->outcome().reason, "CRC-32 differs");
    EXPECT_EQ(e.name, "last");
    EXPECT_EQ(a->next(&e).status, zipsieve::Status::kEnd);
    EXPECT_FALSE(a->whole());
  }
}

TEST(Library, Errors) {
  zipsieve::Error err;
  EXPECT_FALSE(zipsieve::Archive::openPath("/nonexistent/a.zip", {}, &err));
  EXPECT_EQ(err.status, zipsieve::Status::kOpenFailed);
  EXPECT_EQ(err.message, "Cannot open the archive: No such file or directory[/nonexistent/a.zip]");
  EXPECT_FALSE(zipsieve::Archive::openFd(-1, {}, &err));
  EXPECT_EQ(err.status, zipsieve::Status::kBadArgument);
  EXPECT_FALSE(zipsieve::Archive::openReader(nullptr, {}, &err));
  EXPECT_EQ(err.status, zipsieve::Status::kBadArgument);

  std::string archive = ZipBuilder().deflated("a", "a").finish().bytes();
  auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 0), {}, &err);
  ASSERT_TRUE(a);
  EXPECT_FALSE(err);
  char buf[4];
  size_t got = 9;
  EXPECT_EQ(a->read(buf, sizeof buf, &got).status, zipsieve::Status::kNoEntry);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(a->skip().status, zipsieve::Status::kNoEntry);
  zipsieve::EntryInfo e;
  ASSERT_FALSE(a->next(&e));
  EXPECT_EQ(a->read(nullptr, 4, &got).status, zipsieve::Status::kBadArgument);

  // A read function that fails: the walk ends there, not whole, in the tool's words.
  int calls = 0;
  auto failing = zipsieve::Archive::openReader(
      [&](void* b, size_t n) -> std::ptrdiff_t {
        if (calls++ > 0) return -1;
        size_t k = std::min(n, size_t{40});
        memcpy(b, archive.data(), k);
        return static_cast<std::ptrdiff_t>(k);
      },
      {}, &err);
  ASSERT_TRUE(failing);
  while (!(err = failing->next(&e))) failing->skip();
  EXPECT_EQ(err.status, zipsieve::Status::kEnd);
  EXPECT_FALSE(failing->whole());
}

// Recovery says a line for every span of damage it passes over: the archive keeps the first
// thousand of those said outside any entry, and counts the rest.
TEST(Library, ArchiveMessagesAreBounded) {
  ZipBuilder b;
  for (int i = 0; i < 1500; i++) b.raw("junk").stored(std::to_string(i), "x");
  zipsieve::Options o;
  o.recover = true;
  zipsieve::Error err;
  auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(b.finish().bytes()), 0), o, &err);
  ASSERT_TRUE(a);
  zipsieve::EntryInfo e;
  int entries = 0;
  while (!(err = a->next(&e))) entries++;
  EXPECT_EQ(entries, 1500);
  std::vector<std::string> m = a->messages();
  ASSERT_EQ(m.size(), 1001u);
  EXPECT_EQ(maskLines(m[0]), "[zuroz.cpp,#]Skipped 4 bytes before the first local header");
  EXPECT_EQ(maskLines(m[1]), "[zuroz.cpp,#]Skipped 4 bytes at offset 36");
  EXPECT_EQ(m.back(), "(501 more lines)");  // 1500 spans and the tally
}

TEST(Library, OutputLimit) {
  const std::string text = textData(100000, 2);
  std::string archive = ZipBuilder().deflated("a", text).deflated("b", text).finish().bytes();
  for (bool recover : {false, true}) {
    zipsieve::Options o;
    o.recover = recover;
    o.maxOutput = 150000;
    Walk w;
    zipsieve::Error err;
    auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 0), o, &err);
    ASSERT_TRUE(a);
    zipsieve::EntryInfo e;
    std::string all;
    std::vector<std::string> words;
    while (!a->next(&e)) {
      char buf[8192];
      size_t got;
      while (!a->read(buf, sizeof buf, &got) && got > 0) all.append(buf, got);
      words.push_back(a->outcome().word + "/" + a->outcome().reason);
    }
    EXPECT_EQ(all.size(), 150000u);
    EXPECT_EQ(words, (std::vector<std::string>{"intact/", "cut/output limit reached"}));
    EXPECT_FALSE(a->whole());
    ASSERT_FALSE(a->outcome().messages.empty());
    EXPECT_EQ(maskLines(a->outcome().messages[0]), "[extract*.cpp,#]Output limit of 150000 bytes reached, the run stops[b]");
  }
}

// A lower limit on a decoder's dictionary or window refuses the entries that ask for more,
// in liblzma's and libzstd's words, and lets the others through.
TEST(Library, DecoderMemoryLimit) {
  const std::string big = textData(3 << 20, 8);  // zstd picks a window of some MiB for it
  std::string archive = ZipBuilder()
                            .entry("lzma", big, method(14))
                            .entry("xz", big, method(95))
                            .entry("zstd", big, method(93))
                            .entry("small", "small", method(93))
                            .finish()
                            .bytes();
  for (uint64_t limit : {uint64_t{0}, uint64_t{512} << 10}) {
    zipsieve::Options o;
    o.recover = true;
    o.maxDecoderMemory = limit;
    Walk w;
    zipsieve::Error err;
    auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 0), o, &err);
    ASSERT_TRUE(a);
    zipsieve::EntryInfo e;
    std::vector<std::string> got;
    while (!a->next(&e)) {
      a->skip();
      std::string m = a->outcome().messages.empty() ? "" : maskLines(a->outcome().messages[0]);
      got.push_back(e.name + " " + a->outcome().word + (m.empty() ? "" : " " + m));
    }
    if (limit == 0) {
      EXPECT_EQ(got, (std::vector<std::string>{"lzma intact", "xz intact", "zstd intact", "small intact"}));
      continue;
    }
    ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
    EXPECT_NE(got[0].find("lzma damaged"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("memory limit exceeded: the header asks for 1 MiB, the limit is 512 KiB"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("xz damaged"), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("memory limit exceeded: the stream asks for 1 MiB, the limit is 512 KiB"), std::string::npos)
        << got[1];
    EXPECT_NE(got[2].find("zstd damaged"), std::string::npos) << got[2];
    EXPECT_NE(got[2].find("Frame requires too much memory"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "small intact");
  }
}

// Giving an archive up in the middle of an entry ends its walk at once, whether it waits for
// the caller to take a block or for room in the queue ahead of it.
TEST(Library, GivenUpMidEntry) {
  const std::string text = textData(20000000, 6);
  std::string archive = ZipBuilder().deflated("big", text).deflated("b", text).finish().bytes();
  for (int i = 0; i < 6; i++) {
    zipsieve::Options o;
    o.threads = i < 3 ? 1 : 2;
    zipsieve::Error err;
    auto a = zipsieve::Archive::openReader(memoryReader(std::make_shared<std::string>(archive), 4096), o, &err);
    zipsieve::EntryInfo e;
    ASSERT_FALSE(a->next(&e));
    char buf[100];
    size_t got;
    if (i % 3 > 0) {
      ASSERT_FALSE(a->read(buf, sizeof buf, &got));
    }
    if (i % 3 > 1) {
      ASSERT_FALSE(a->next(&e));
    }
  }
}

// Decoding ahead stops at its bound: a caller that takes one byte and waits lets the walk
// read no further than its buffers and the queue hold; every byte still comes out.
TEST(Library, DecodingAheadIsBounded) {
  const std::string big(150 << 20, 'z');
  auto data = std::make_shared<std::string>(ZipBuilder().stored("big", big).stored("after", "after").finish().bytes());
  auto asked = std::make_shared<std::atomic<uint64_t>>(0);
  zipsieve::ReadFunction inner = memoryReader(data, 1 << 20);
  zipsieve::Options o;
  o.threads = 2;
  zipsieve::Error err;
  auto a = zipsieve::Archive::openReader(
      [inner, asked](void* buf, size_t n) {
        std::ptrdiff_t r = inner(buf, n);
        if (r > 0) *asked += static_cast<uint64_t>(r);
        return r;
      },
      o, &err);
  ASSERT_TRUE(a);
  zipsieve::EntryInfo e;
  ASSERT_FALSE(a->next(&e));
  char c;
  size_t got;
  ASSERT_FALSE(a->read(&c, 1, &got));
  ASSERT_EQ(got, 1u);
  uint64_t before = 0;
  for (int i = 0; i < 100 && asked->load() != before; i++) {  // until the walk stands still
    before = asked->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(asked->load(), uint64_t{100} << 20);  // the input buffer, the queue, a piece
  std::string rest(1 << 20, '\0');
  uint64_t total = 1;
  bool same = true;
  while (!a->read(rest.data(), rest.size(), &got) && got > 0) {
    same = same && rest.compare(0, got, big, total, got) == 0;
    total += got;
  }
  EXPECT_EQ(total, big.size());
  EXPECT_TRUE(same);
  EXPECT_TRUE(a->outcome().intact());
  ASSERT_FALSE(a->next(&e));
  EXPECT_EQ(e.name, "after");
}

// Archives on several threads at once, each its own walk with its own messages.
TEST(Library, ArchivesOnSeveralThreads) {
  std::vector<std::string> archives;
  for (uint32_t i = 0; i < 8; i++) {
    EntryOpts bad;
    bad.crc = 1;
    archives.push_back(ZipBuilder()
                           .deflated("t" + std::to_string(i), textData(300000, i))
                           .entry("bad" + std::to_string(i), "x", bad)
                           .finish()
                           .bytes());
  }
  std::vector<Walk> walks(archives.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < archives.size(); i++)
    threads.emplace_back([&, i] { walks[i] = libraryWalk(archives[i], true, false, Source::kReader, 999, 4096); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < archives.size(); i++) {
    ASSERT_EQ(walks[i].entries.size(), 2u);
    EXPECT_EQ(walks[i].entries[0].bytes, textData(300000, static_cast<uint32_t>(i)));
    EXPECT_EQ(walks[i].entries[1].word, "damaged");
    std::string bad = "bad" + std::to_string(i);
    for (const std::string& m : walks[i].messages) {
      if (m.find("[bad") != std::string::npos) {
        EXPECT_NE(m.find(bad), std::string::npos) << m;
      }
    }
  }
}

// The C interface gives what the C++ one gives (the probe is C, compiled as C99).
TEST(Library, CInterface) {
  for (const LibCase& c : cases()) {
    for (bool recover : {false, true}) {
      SCOPED_TRACE(c.name + (recover ? ", recovery" : ""));
      Walk w = libraryWalk(c.archive, recover, c.password, Source::kReader, 0, 4096);
      std::string want;
      for (const Seen& e : w.entries)
        want += e.name + "|" + std::to_string(e.bytes.size()) + "|" + crcHex(e.bytes) + "|" + e.word + "|" + e.reason + "\n";
      want += w.whole ? "whole\n" : "not whole\n";
      Scratch s;
      std::string path = archiveFile(s, c.archive);
      for (size_t stride : {size_t{1}, size_t{5}, size_t{0}}) {
        if (stride == 1 && c.name != "streamed") continue;
        char* got = zsCProbe(path.c_str(), recover, stride, 777, c.password ? kPassword.c_str() : nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got), want) << "stride " << stride;
        free(got);
      }
    }
  }
}

// The C interface gives the modes and link targets, and takes the threads option.
TEST(Library, CInterfaceModes) {
  ModeCase c = modeCases().front();
  Scratch s;
  std::string path = archiveFile(s, c.archive);
  for (unsigned threads : {1u, 2u}) {
    char* got = zsCModes(path.c_str(), threads);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got), "f|100644|\nx|100755|\nd/|40750|\nl|120777|d/target\ns|104711|\n");
    free(got);
  }
}

}  // namespace
}  // namespace zt
