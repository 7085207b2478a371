// zipsieve.hpp - the C++ interface of libzipsieve: a ZIP archive read once, front to back,
// entry by entry, from a path, a file descriptor or a caller's read function, each entry's
// decoded bytes handed out in pieces of the caller's size and checked against its CRC-32 and
// sizes, with recovery through damage as the tool's mode r does it.
//
//   zipsieve::Error err;
//   auto a = zipsieve::Archive::openPath("in.zip", {}, &err);
//   zipsieve::EntryInfo e;
//   while (a && !(err = a->next(&e))) {
//     char buf[4096];
//     size_t got;
//     while (!(err = a->read(buf, sizeof buf, &got)) && got > 0) use(buf, got);
//     if (!a->outcome().intact()) warn(e.name, a->outcome().reason);
//   }
//   // err.status is Status::kEnd when every entry was stepped through.
//
// Memory: an open archive holds two 32 MiB buffers (mapped; pages become resident only as
// they are touched, so a small archive uses a few hundred KiB), one decoder's state (at
// most 128 MiB of dictionary or window, refused above), for a regular file the modes of its
// central directory (12 bytes for each header made on Unix, of at most 2^20 headers read:
// 12 MiB at most), and with threads > 1 a queue of at most 32 MiB decoded ahead. Threads: an Archive is used by one
// thread at a time; different archives may be used from different threads at once. Each open
// archive walks on a thread of its own, and a caller's read function is called from that
// thread, one call at a time, while next, read or skip wait for the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the shared library exports: this interface and the C one, nothing of the walk inside.
#ifndef ZIPSIEVE_API
#define ZIPSIEVE_API __attribute__((visibility("default")))
#endif

namespace zipsieve {

enum class Status {
  kOk = 0,
  kEnd = 1,             // next: no more entries (the walk reached the archive's end)
  kOpenFailed = -1,     // the archive cannot be opened (message: the system's reason)
  kNoMemory = -3,       // the buffers cannot be had
  kBadArgument = -4,    // a null buffer or function, a negative descriptor
  kNoEntry = -5,        // read or skip without an entry in progress
};

// An error as a value: status kOk is no error (false), anything else is (true).
struct Error {
  Status status = Status::kOk;
  std::string message;
  explicit operator bool() const { return status != Status::kOk; }
};

// Up to n bytes into buf: their count (any number from 1 on), 0 at the end of the archive,
// or -1 when the read fails. Called from the archive's own thread.
using ReadFunction = std::function<std::ptrdiff_t(void* buf, size_t n)>;

struct Options {
  bool recover = false;          // as mode r: read on through damage, every entry's outcome named
  bool hasPassword = false;      // the password of encrypted entries (no terminal is ever asked)
  std::string password;
  uint64_t maxOutput = UINT64_MAX;  // decoded bytes of the whole archive, at most; then it stops
  // The largest dictionary (LZMA, xz) or window (zstd) an entry may ask for: 0 is the tool's
  // 128 MiB, the most there is; an entry that asks for more is damaged ("memory limit
  // exceeded ..."). The two 32 MiB buffers come on top.
  uint64_t maxDecoderMemory = 0;
  // 1 (and 0): the walk hands each decoded block over where it decoded it and waits until the
  // caller has taken it, so decoding and the caller's work take turns. 2 or more: the walk
  // decodes ahead of the caller, copying what it decodes into a queue of at most 32 MiB (one
  // block of its output), so that the two overlap; one thread decodes whatever the number, so
  // 3 and more do what 2 does. Entries, bytes, outcomes and messages are the same for every N.
  unsigned threads = 1;
};

// What became of an entry, as the tool's report names it.
enum class Result {
  kIntact,
  kDamaged,
  kPartial,        // damaged, parts after the damage recovered
  kCentral,        // recovered through the central directory
  kSkippedMethod,  // a compression method not decoded
  kEncrypted,      // no password
  kWrongPassword,
  kRefusedPath,    // a name that names no file (a directory's, an empty one)
  kNotWritten,
  kCut,            // the archive ends inside the entry, or the output limit cut it
};

struct Outcome {
  Result result = Result::kIntact;
  std::string word;    // the result in the tool's report's words: "intact", "damaged", "cut", ...
  std::string reason;  // why, in its words: "CRC-32 differs", "inflate error", "data cut short", ...
  std::vector<std::string> messages;  // the tool's lines about the entry, as it prints them
  bool tallied = false;  // the decoded bytes were counted: crc32 and size are theirs
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool intact() const { return result == Result::kIntact; }
};

struct EntryInfo {
  std::string storedName;  // the name's bytes as archived
  std::string name;        // the name as it would be written (confined: no "..", no leading "/")
  uint64_t offset = 0;     // of the local header in the archive
  uint64_t compressedSize = 0;  // as the local header (or its ZIP64 field) gives them; 0 for a
  uint64_t size = 0;            // streamed entry, whose sizes follow the data (see Outcome)
  uint32_t crc32 = 0;
  uint16_t method = 0;  // 0 stored, 8 deflate, 9 Deflate64, 12 bzip2, 14 LZMA, 93 zstd, 95 xz, 99 AES
  uint16_t flags = 0;
  bool encrypted = false;
  bool streamed = false;   // sizes and CRC-32 follow the data
  bool directory = false;  // the name ends in '/'
  bool hasTime = false;    // mtime (Unix seconds, from the extended timestamp, NTFS or MS-DOS fields)
  int64_t mtime = 0;
  // Permissions and a link's kind live in the central directory, which comes after every
  // entry's data. From a path or a descriptor of a regular file they are read when the archive
  // is opened: mode is the Unix mode (file type and permission bits) of the central header
  // that gives this entry's offset and name, when it was made on Unix; else 0, as it is for
  // every entry of a stream. An entry whose mode is a symbolic link's gives its target
  // (its bytes, 1 to 4095 of them, no zero byte) once it has come out intact; its bytes are
  // read as any entry's. Whatever the central directory says, the entries and their bytes and
  // outcomes are the walk's: at worst the mode is missing.
  uint32_t mode = 0;
  std::string linkTarget;
};

class ZIPSIEVE_API Archive {
 public:
  static std::unique_ptr<Archive> openPath(const std::string& path, const Options& options, Error* err);
  // The descriptor is duplicated: the caller keeps its own.
  static std::unique_ptr<Archive> openFd(int fd, const Options& options, Error* err);
  static std::unique_ptr<Archive> openReader(ReadFunction read, const Options& options, Error* err);
  // Gives the walk up where it is (after a call of the read function in progress returns).
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The next entry (the rest of the one in progress is read past first): kOk and *entry,
  // kEnd when there are no more.
  Error next(EntryInfo* entry);
  // Up to n decoded bytes of the entry in progress into buf; *got 0 at its end, when its
  // outcome is known.
  Error read(void* buf, size_t n, size_t* got);
  // Reads past the rest of the entry in progress (still decoded and checked).
  Error skip();
  // The outcome of the entry that ended last.
  const Outcome& outcome() const;
  // After next gave kEnd: whether every entry came out intact and the archive was whole.
  bool whole() const;
  // The tool's lines said outside any entry (the archive's end, skipped bytes, ...), after
  // next gave kEnd; the first 1000 of them, then how many more there were.
  std::vector<std::string> messages() const;

  struct Impl;

 private:
  friend struct ArchiveMaker;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The library's version, "MAJOR.MINOR.PATCH".
ZIPSIEVE_API const char* version();

}  // namespace zipsieve
