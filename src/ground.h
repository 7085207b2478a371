// ground.h - what every layer of the tool stands on: the buffer size, the status values, the
// record signatures, the message helper, the run's buffers and the reader of the archive
// stream. It includes nothing of the layers above it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <functional>
#include <memory>
#include <string>

// One archive read and one file write never exceed this: both buffers are this size.
constexpr int64_t kBufSize = 0x2000000;

// Status values every routine returns.
constexpr int kStatusOk = 0;       // success: the walk goes on
constexpr int kStatusFail = -1;    // failure: the entry ends, and in extraction mode the walk
constexpr int kStatusShort = 1;    // the data ran out (some readers)
constexpr int kStatusResync = 2;   // entry abandoned, archive repositioned on a later local header
constexpr int kStatusDamaged = 3;  // recovery: the archive stands where an entry's damage was found
constexpr int kStatusOver = 4;     // the data held more than the header declared: the entry stopped there
constexpr int kStatusSourceLost = 5;  // a write from the archive's mapped pages found them gone: nothing said

// Record signatures, as little-endian values of their first 4 bytes.
constexpr uint32_t kSigLocalHdr = 0x04034b50;
constexpr uint32_t kSigCentralHdr = 0x02014b50;
constexpr uint32_t kSigDigitalSig = 0x05054b50;
constexpr uint32_t kSigZip64End = 0x06064b50;
constexpr uint32_t kSigZip64Locator = 0x07064b50;
constexpr uint32_t kSigEndOfCentralDir = 0x06054b50;
constexpr uint32_t kSigDataDescriptor = 0x08074b50;

// The local header signature in file order, for the byte search after damage.
extern const unsigned char giSigLocakHdr[4];

// Prints one message. The format's first two conversions take the reporting source
// file's own name and the line of the report; the rest follow.
void zsSay(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define ZS_SAY(stream, fmt, ...) zsSay(stream, fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZS_ERR(fmt, ...) ZS_SAY(stderr, fmt __VA_OPT__(, ) __VA_ARGS__)

// Messages said so far in the run, held back or not.
uint64_t zsSaidCount();
// While entries decoded ahead of the walk may still be taken back, the walk's messages wait:
// zsHold(true) keeps every later message, zsHold(false) prints what was kept, in order, and
// says again as it comes; zsDropHeld() forgets what was kept (the walk will say it again).
// Only the walk's own thread says anything.
void zsHold(bool hold);
void zsDropHeld();
// Places among the messages held, for an entry that goes ahead: those held before its mark
// come before it in walk order and are said when it is committed (zsSayHeldBefore), those
// from its mark on are forgotten when it is taken back (zsDropHeldFrom).
uint64_t zsHeldMark();
void zsSayHeldBefore(uint64_t mark);
void zsDropHeldFrom(uint64_t mark);
// While an attempt that may yet be given up is made (recovery's second reading of an entry
// through the central directory), every message waits, also those said at once;
// zsTrial(false) forgets them. Only where nothing else holds messages.
void zsTrial(bool on);
// A line of the run's own for another stream (the report): written when an entry has ended,
// which no take-back of entries ahead undoes, so held only while a trial is made.
void zsSayLine(FILE* stream, const std::string& line);
// Where the calling thread's messages go instead of their streams (nullptr: the streams):
// a library's walk gives them to its caller. Held and trial messages are held as before.
using MessageSink = void (*)(void* context, FILE* stream, const char* text);
void zsSetSink(MessageSink sink, void* context);
// Prints one message at once, held messages or not: for what an entry that went ahead says
// when the walk commits it, which comes before everything the walk has said since.
void zsSayNow(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define ZS_ERR_NOW(fmt, ...) zsSayNow(stderr, fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The progress line: on a terminal, one line at the bottom of standard error that says how far
// the walk has come (bytes and entries, the rate, and the share of the archive where its size
// is known), redrawn in place a few times a second from the walk's own thread. Every message
// clears it first, so messages scroll above it; it is cleared at the end of the walk.
// zsProgressBegin turns it on (total: the archive's size, or -1); the archive reader reports
// where it stands, the walk each local header it meets.
void zsProgressBegin(int64_t total);
void zsProgressAt(uint64_t offset);
void zsProgressEntry();
// The name of the entry the walk is in, shown at the end of the line.
void zsProgressName(const char* name);
void zsProgressEnd();
// Takes the line off the screen (it comes back at the next report): for what is written to
// the terminal other than by the message helper, such as the password prompt.
void zsProgressClear();
// The same from a signal handler: only async-signal-safe calls.
void zsProgressClearFromSignal();
// Prints a line that carries no location at once, as zsSayNow does (inflate's own words);
// while a trial holds everything, it waits too.
void zsPlain(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A block of memory mapped for the run; pages become resident only when touched, so a
// small archive never makes the 32 MiB resident.
class Buffer {
 public:
  explicit Buffer(size_t size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Pages of the archive mapped into memory: the n bytes at `offset` (as ArchiveReader counts
// offsets) at `data`, within the mapping at `base`; empty when nothing is mapped.
struct MappedPages {
  void* base = nullptr;
  size_t len = 0;
  const unsigned char* data = nullptr;
  uint64_t offset = 0;
  int64_t n = 0;
  int note = -1;  // where the handler of SIGBUS finds it (ground.cpp)
  void unmap();
};

// The archive as a byte stream read front to back over its file descriptor. Nothing it
// does needs the file's size or a seek, so a pipe serves as well as a file; only a second
// reading of an entry's data (rewindTo) seeks, and only in a regular file. Small reads come
// from a read-ahead block; large ones go straight into the caller's memory. A move back
// lands inside the bytes of the last read, which are still in the caller's memory (the
// input buffer), and is served from there.
class ArchiveReader {
 public:
  ArchiveReader() = default;
  ~ArchiveReader() { close(); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool open(const char* path);
  // The archive from a descriptor, which the reader owns from then on (closed by close()
  // even when this fails); it begins where the descriptor stands.
  bool adopt(int fd);
  // The archive from a caller's function: up to n bytes into dst, their count (any number
  // from 1 on), 0 at the end, or -1 when the read fails. Never seekable, never mapped.
  // `offset` is what offset() gives before the first read.
  bool openSource(std::function<int64_t(unsigned char*, int64_t)> source, uint64_t offset = 0);
  // Once *flag is set, the archive ends at the next read (a walk given up by its caller).
  void stopWhen(const std::atomic<bool>* flag) { stop_ = flag; }
  void close();

  // Reads up to n bytes into dst: n, fewer when the archive ends, or -1 when a read fails.
  int64_t read(unsigned char* dst, int64_t n);

  // The n bytes at `from` are the last n bytes read (by one read, or by reads that filled
  // the caller's memory one after the other), still there; they are delivered again by the
  // next reads, and the caller leaves that memory alone until then. 0, or -1 when they are
  // not what was last read.
  int unread(unsigned char* from, int64_t n);

  // Makes the next n bytes (at most kPeekMax) readable in one place without consuming
  // them: a pointer to them and in *avail how many there are (fewer where the archive
  // ends), or nullptr when a read fails.
  static constexpr size_t kPeekMax = 0x10000 + 64;
  const unsigned char* peek(size_t n, size_t* avail);

  // Bytes delivered so far, less those handed back.
  uint64_t offset() const { return offset_; }

  // The archive's size when it is a regular file, else -1.
  int64_t sizeIfKnown() const;
  // Whether the archive is a regular file, which rewindTo can move about in.
  bool seekable() const { return seekable_; }
  // Makes `offset` (a value offset() had) the place of the next read, forgetting everything
  // read ahead or handed back: 0, or -1 when the archive is no regular file or the seek fails.
  int rewindTo(uint64_t offset);
  // Whether a read of the archive has failed (not merely found its end).
  bool failed() const { return failed_; }
  // How many of the bytes before the current position lie in the caller's memory from `base`
  // on, as the last reads left them there (so that unread can move back to any of them), or
  // -1 when `base` is not inside them; and in *after how many handed-back bytes follow them
  // there, not yet read again.
  int64_t heldFrom(const unsigned char* base, int64_t* after) const;

  // The next n bytes of a regular file, mapped into memory instead of read into the caller's
  // (one copy fewer for data that is written as it is), the reader moved past them; they stay
  // mapped until the next call or close(). nullptr, with nothing moved, where the archive is
  // no regular file, holds fewer than n bytes from here, or cannot be mapped: the caller reads
  // them instead.
  // With `ahead`: pages mapped before (by mapAt), taken where they are the next n bytes, else
  // let go of; either way *ahead is empty afterwards.
  const unsigned char* readMapped(int64_t n, MappedPages* ahead = nullptr);
  // Maps the n bytes at `offset` without moving the reader, so that another thread may map
  // the next chunk while the caller writes the one readMapped gave: empty pages where the
  // archive is no regular file, holds fewer bytes, or cannot be mapped.
  MappedPages mapAt(uint64_t offset, int64_t n) const;
  // Copies the next n bytes of a regular file into the file `out` from its offset `at` on,
  // the reader moved past them, their CRC-32 in *crc: 0, or an error number, with nothing
  // moved and `out` cut back to `at`, for the caller to write them as it always does. Up to
  // `threads` threads (this one among them) each fill a part of `out` of their own, read into
  // its pages mapped: write() takes one writer at a time into a file, the pages of a mapping
  // are faulted in on many threads side by side.
  int copyInto(int out, uint64_t at, uint64_t n, int threads, uint32_t* crc);
  // Whether the archive is a regular file that holds the next n bytes.
  bool holds(uint64_t n) const;
  // Ends the mapping readMapped gave last, once its bytes are written.
  void unmap();
  // Whether the file was cut short under the mapping readMapped gave last, so that some of
  // its pages were gone when they were read (zeros stood in for them): the chunk is to be
  // read again, which finds where the archive now ends.
  bool mappingLost() const;

  // Moves past the next n bytes of a regular file without reading them: 0, or -1 (nothing
  // moved) where the archive is no regular file or the seek fails.
  int skip(uint64_t n);
  // Reads up to n bytes at `offset` (as offset() counts) into dst, leaving the place of the
  // next read alone, so that other threads may read while the walk goes on: the count read,
  // fewer where the file ends, or -1 when the read fails. A regular file only.
  int64_t readAt(uint64_t offset, unsigned char* dst, size_t n) const;

 private:
  static constexpr size_t kAheadSize = 0x10000;

  int64_t readFd(unsigned char* dst, int64_t n);

  int fd_ = -1;
  std::function<int64_t(unsigned char*, int64_t)> source_;
  const std::atomic<bool>* stop_ = nullptr;
  std::unique_ptr<unsigned char[]> ahead_;
  std::unique_ptr<unsigned char[]> window_;  // a peek over handed-back bytes and the block
  size_t aheadPos_ = 0;
  size_t aheadLen_ = 0;
  unsigned char* back_ = nullptr;  // bytes handed back, delivered before anything else
  size_t backLen_ = 0;
  unsigned char* lastEnd_ = nullptr;  // end of the last read's bytes in the caller's memory
  size_t lastLen_ = 0;
  uint64_t offset_ = 0;
  off_t base_ = 0;  // where the file's descriptor stood when it was opened: offset 0
  void* map_ = nullptr;  // the bytes readMapped gave last
  size_t mapLen_ = 0;
  int mapNote_ = -1;
  bool seekable_ = false;
  bool failed_ = false;
};

// A name from the archive as messages show it: bytes below 0x20, 0x7F and bytes that are not
// valid UTF-8 are escaped as \xNN, so that no name can move the cursor, retitle the
// terminal or forge a line of its own. Files keep their real names.
std::string shownName(const char* name);

// The length of the UTF-8 sequence of a character above U+007F that starts at p (at most n
// bytes there), or 0 when it is not a valid one: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t utf8Length(const unsigned char* p, size_t n);
#define ZS_NAME(name) shownName(name).c_str()

// Multi-byte values in the archive are little-endian.
inline uint16_t getLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getLe32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// CRC-32 of the ZIP format (the gzip polynomial, reflected), continued from `crc`.
uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t n);
// The Adler-32 of data after the sum so far (1 before any byte), as zlib's check value takes it.
uint32_t adler32Update(uint32_t adler, const unsigned char* data, size_t n);
