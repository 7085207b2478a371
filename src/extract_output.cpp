// extract_output.cpp - where an entry's output goes: its file (made under a temporary name
// through paths opened without following links, named when the entry ends), standard output
// for p, the output limit, stored data written from where it lies, and the directories along
// a name.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <thread>

#include "consumer.h"
#include "extract_rooms.h"
#include "outtree.h"

namespace {

// A long name keeps its first 196 bytes and its last 4 (usually the extension). The glued
// name is confined again: "x/." + "./y" would otherwise form a ".." component.
// Neither cut falls inside a UTF-8 character: the head ends, and the tail begins, on a
// character's first byte (so a name of multi-byte characters may come out a little shorter).
void shortenName(char* name) {
  size_t len = strlen(name);
  if (len <= kNameLimit) return;
  ZS_ERR("[%s,%d]File Name Changed(org)[%s]\n", ZS_NAME(name));
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t head = kNameLimit - kNameTailKept;
  while (head > 0 && continuation(name[head])) head--;
  size_t tail = len - kNameTailKept;
  while (tail < len && continuation(name[tail])) tail++;
  memmove(name + head, name + tail, len - tail + 1);
  funcConfineName(name);
  ZS_ERR("[%s,%d]File Name Changed(new)[%s]\n", ZS_NAME(name));
}

// The system's reason for a failed create or write, after the line that says which.
void sayReason(const char* what, int e, const char* name) {
  const char* why = e == ELOOP ? "a symbolic link is in the path" : strerror(e);
  ZS_ERR("[%s,%d]%s: %s[%s]\n", what, why, ZS_NAME(name));
}

// The first block creates the entry's file (under a temporary name, with the directories along
// its name); every later block of the entry is appended through the same descriptor. Nothing
// is ever opened through a symbolic link.
// Printing writes every entry's output to standard output, one after the other.
int writeToStdout(Run& run, const unsigned char* data, int64_t n) {
  if (n <= 0) return kStatusOk;
  if (int e = outWriteAll(STDOUT_FILENO, data, static_cast<size_t>(n), &run.outputTotal)) {
    if (e == EFAULT) return kStatusSourceLost;  // mapped pages of an archive cut under the run
    ZS_ERR("[%s,%d]Cannot write to standard output: %s\n", strerror(e));
    return kStatusFail;
  }
  return kStatusOk;
}

// --max-output holds for every mode that writes: the block is cut at the limit (*n), and
// true comes back when it was.
bool cutAtLimit(const Run& run, int64_t* n) {
  if (run.outputTotal + static_cast<uint64_t>(*n) <= run.outputLimit) return false;
  *n = static_cast<int64_t>(run.outputLimit - run.outputTotal);
  return true;
}

int sayOutputLimit(Run& run, const char* name) {
  ZS_ERR("[%s,%d]Output limit of %" PRIu64 " bytes reached, the run stops[%s]\n", run.outputLimit, ZS_NAME(name));
  run.outputLimited = true;
  return kStatusFail;
}

}  // namespace

int funcExecuteWriteFile(Run& run, char* name, int create, const unsigned char* data, int64_t n) {
  if (!run.mode.writes) {
    if (!run.mode.toStdout) return kStatusOk;
    const bool limited = cutAtLimit(run, &n);
    // A consumer of entries takes the bytes standard output would have had.
    if (run.consumer ? run.consumer->data(run, data, n) : writeToStdout(run, data, n)) return kStatusFail;
    return limited ? sayOutputLimit(run, name) : kStatusOk;
  }
  shortenName(name);
  if (create) {
    int e = run.out.isOpen() ? run.out.truncate() : run.out.create(run.dirs, name);
    if (e != 0) {
      ZS_ERR("[%s,%d]Can't open [%s]\n", ZS_NAME(name));
      sayReason("Cannot create the file", e, name);
      run.writeFailed = true;
      return kStatusFail;
    }
  } else if (!run.out.isOpen()) {
    ZS_ERR("[%s,%d]Can't open [%s]\n", ZS_NAME(name));
    return kStatusFail;
  }
  const bool limited = cutAtLimit(run, &n);
  int e = run.out.write(data, n);
  if (e == EFAULT) return kStatusSourceLost;  // the data are mapped pages of an archive cut under the run
  if (e != 0) {
    ZS_ERR("[%s,%d]Write error\n");
    sayReason("Cannot write the file", e, name);
    run.writeFailed = true;
    // A file cut by a failed write does not take the entry's name in extraction: a name only
    // ever holds a finished file. Recovery keeps what was written, and says how much.
    if (!run.mode.recover) {
      run.out.discard();
      ZS_ERR("[%s,%d]Unfinished file removed[%s]\n", ZS_NAME(name));
    }
    return kStatusFail;
  }
  run.outputTotal += static_cast<uint64_t>(n);
  return limited ? sayOutputLimit(run, name) : kStatusOk;
}

int funcEndEntryFile(Run& run, const char* name, const struct timespec* mtime) {
  if (!run.out.isOpen()) return kStatusOk;
  int e = run.out.finish(mtime);
  if (e == 0) return kStatusOk;
  ZS_ERR("[%s,%d]Write error\n");
  sayReason("Cannot write the file", e, name);
  run.writeFailed = true;
  return kStatusFail;
}

int funcOutputFd(Run& run) { return run.out.fd(); }

void funcSayStoredChunk(const Run& run, const char* name, int64_t consumed, int64_t n) {
  if (run.opt.quiet) return;
  ZS_ERR_NOW("[%s,%d]Writing Uncompressed data [%s,%" PRId64 ",%" PRId64 "]\n", ZS_NAME(name), consumed, n);
}

// One block of stored data, written straight from where it lies, with its progress line.
int writeStored(Run& run, char* name, int create, int64_t consumed, const unsigned char* data, int64_t n) {
  if (!run.mode.writes) return funcExecuteWriteFile(run, name, create, data, n);
  funcSayStoredChunk(run, name, consumed, n);
  if (int status = funcExecuteWriteFile(run, name, create, data, n); status != 0) {
    if (status == kStatusSourceLost) return status;
    if (!run.outputLimited) ZS_ERR("[%s,%d]]Write error\n");
    return kStatusFail;
  }
  return kStatusOk;
}

// Output past the declared size is not written: the entry stops there.
int sayOverBound(Entry& entry, uint64_t bound) {
  ZS_ERR("[%s,%d]More data than declared, stopped at %" PRIu64 " bytes[%s]\n", bound, ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "more data than declared");
  return kStatusOver;
}

namespace {

// A stored chunk of this size or more has its CRC-32 taken on a thread of its own while the
// chunk is written: the sum and the copy into the file read the same bytes.
constexpr int64_t kSumBeside = 1 << 20;

int writeSummingBeside(Run& run, char* name, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                       Tally* tally) {
  uint32_t crc = tally->crc;
  std::thread sum;
  try {
    sum = std::thread([&crc, data, n] { crc = crc32Update(crc, data, static_cast<size_t>(n)); });
  } catch (const std::exception&) {
    tally->add(data, n);  // no thread to be had: the sum comes first, as on one thread
    return writeStored(run, name, first, consumed, data, n);
  }
  int status = writeStored(run, name, first, consumed, data, n);
  sum.join();
  tally->crc = crc;
  tally->size += static_cast<uint64_t>(n);
  return status;
}

}  // namespace

// A stored entry from this size on, whose data the archive (a regular file) holds in full, is
// copied into its file whole, on several threads at once.
constexpr uint64_t kCopyWholeFrom = 16 << 20;
// Threads at most: after a sync most of the time goes to first touches of the file's new
// pages (a virtual machine's host provides the memory again), which go faster on every thread
// there is; with the memory at hand six did as well as eight.
constexpr int kCopyThreads = 8;

int64_t funcCopyStoredWhole(Run& run, Entry& entry, uint64_t n, Tally* tally) {
  char* name = entry.nm();
  if (!run.mode.writes || run.opt.threads < 2 || n < kCopyWholeFrom || tally->size != 0) return 0;
  if (tally->bound != kNoBound && n > tally->bound) return 0;  // stopped at the size, chunk by chunk
  if (run.outputTotal > run.outputLimit || n > run.outputLimit - run.outputTotal) return 0;
  if (strlen(name) > kNameLimit) return 0;  // the chunks say how the name is shortened
  if (run.out.isOpen() || !run.fin.holds(n)) return 0;
  // Whatever fails from here on is left to the chunks, which meet it again and say so: the
  // file goes, as if it had never been made.
  if (run.out.create(run.dirs, name) != 0) return 0;
  uint32_t crc = 0;
  const int threads = run.opt.threads < kCopyThreads ? run.opt.threads : kCopyThreads;
  if (run.fin.copyInto(run.out.fd(), 0, n, threads, &crc) != 0 || run.out.appended(n) != 0) {
    run.out.discard();
    return 0;
  }
  run.outputTotal += n;
  tally->crc = crc;
  tally->size = n;
  // The progress lines of the chunks it stands for, as they would have come.
  int64_t consumed = 0, length = 0;
  const int64_t end = static_cast<int64_t>(n) + kSyntheticLen;
  while (consumed < end) {
    length = funcChunkLength(consumed, static_cast<int64_t>(n));
    const int64_t data = consumed == 0 ? length - kSyntheticLen : length;
    consumed += length;
    funcSayStoredChunk(run, name, consumed, data);
  }
  return length;
}

// Writes n bytes of a stored chunk from where they lie; what runs past the declared size is not.
int writeStoredChunk(Run& run, Entry& entry, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                     Tally* tally) {
  char* name = entry.nm();
  bool over = tally && tally->bound != kNoBound && tally->size + static_cast<uint64_t>(n) > tally->bound;
  if (over) n = static_cast<int64_t>(tally->bound - tally->size);
  int status;
  if (tally && run.mode.writes && run.opt.threads >= 2 && n >= kSumBeside) {
    status = writeSummingBeside(run, name, first, consumed, data, n, tally);
  } else {
    if (tally) tally->add(data, n);
    status = writeStored(run, name, first, consumed, data, n);
  }
  if (status == kStatusOk && over) return sayOverBound(entry, tally->bound);
  return status;
}

// Stored data is written straight from the input buffer, without the synthetic header; what
// runs past the declared size is not.
int funcWriteUncompressedData(Run& run, Entry& entry, bool first, int64_t consumed, int64_t chunk_len, Tally* tally) {
  const unsigned char* data = first ? run.gcInFileData + kSyntheticLen : run.gcInFileData;
  int64_t n = first ? chunk_len - kSyntheticLen : chunk_len;
  return writeStoredChunk(run, entry, first, consumed, data, n, tally);
}

// Every directory along the name is opened without following a link, and made where it is
// missing; an existing directory is the common case.
int funcMakeDirFromFileName(Run& run, Entry& entry) {
  if (!run.mode.writes) return kStatusOk;
  const int len = static_cast<int>(entry.hdr.nameLen);
  char* name = entry.nm();
  int end = len;
  while (end > 0 && name[end - 1] != '/') end--;
  if (end == 0) return kStatusOk;
  int fd = outOpenDir(run.dirs, name, static_cast<size_t>(end), true);
  if (fd >= 0) {
    entry.dirMade = end == len;  // a directory entry's own directory, not a file's
    return kStatusOk;
  }
  sayReason("Cannot make the directory", -fd, name);
  entry.fail();
  return kStatusFail;
}

int funcMakeDir(Run& run, Entry& entry) {
  const uint32_t len = entry.hdr.nameLen;
  if (len == 0 || entry.nm()[len - 1] != '/') return kStatusOk;
  return funcMakeDirFromFileName(run, entry);
}
