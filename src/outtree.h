// outtree.h - the tree the entries are extracted into: every path is opened one component at
// a time without following symbolic links, and a file is written through one descriptor into
// a temporary name beside its own, renamed over it when the entry ends. What to say about a
// failure is the caller's; these routines return the system's error number.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Directories are created with these permission bits, less the file creation mask.
constexpr unsigned kDirMode = 0777;

// Descriptors a run may keep open beyond those the walk needs at any time: the limit on open
// files less those open now (the standard streams and whatever the run was started with) and
// the walk's own (the archive, the output directory, the entry's file and its directory, a
// file whose metadata is set, the terminal). The directories kept and the entries decoded
// ahead share them, so that a run at any limit from 10 up extracts everything.
size_t outSpareDescriptors();
// How many of them the directories kept take: a quarter, at least one, at most 64.
size_t outDirsKept(size_t spare);

// The most bytes of an entry's output handed to the kernel in one write() call. Output is
// decoded and mapped in blocks of up to 32 MiB, but while the page cache is being written
// back (after a sync, or once a gigabyte is dirty) a call that large costs the kernel several
// times what the same bytes cost in pieces of this size; smaller pieces only add calls.
constexpr size_t kWritePiece = size_t{256} << 10;

// Writes n bytes to `fd` in calls of at most kWritePiece, going on after a short write or an
// interrupted call: 0, or the error number of the call that failed (EIO when one took
// nothing). `*written`, when given, grows by what the file took, on failure too. Every
// write of entry data goes through here: files, the pool's files and standard output.
int outWriteAll(int fd, const unsigned char* data, size_t n, uint64_t* written = nullptr);
// The same at `offset` in the file (pwrite), leaving the file's position alone: for output
// written in place by several threads at once.
int outWriteAllAt(int fd, uint64_t offset, const unsigned char* data, size_t n);

// Called with the size of every write() call outWriteAll makes, from whichever thread makes
// it, when set (nullptr: none); for tests that hold the calls to kWritePiece.
using OutWriteHook = void (*)(size_t n);
void outSetWriteHook(OutWriteHook hook);

// The directories a run opened last, kept for the next entries: most entries share their
// directory with one just before, and a descriptor still names the directory that was
// checked, whatever happens to its path meanwhile. Closed with the run.
class DirCache {
 public:
  DirCache() = default;
  ~DirCache();
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;
  // The descriptor kept for this path, or -1.
  int find(const char* path, size_t len);
  // The descriptor kept for the longest path that is the first components of this one
  // (*from: its length), or the root's (*from 0).
  int deepest(const char* path, size_t len, size_t* from);
  // Keeps `fd` for the path, closing the descriptor used least lately when all are taken.
  void keep(const char* path, size_t len, int fd);
  // Closes every descriptor kept.
  void forget();
  unsigned nextTemp() { return temps_++; }
  int pid() const { return pid_; }
  // The directory every entry's path is taken in: the working directory, or the one given.
  int root() const { return root_ >= 0 ? root_ : AT_FDCWD; }
  // Makes `dir` (and what is missing above it) and takes it as the root: 0 or an error number.
  int setRoot(const char* dir);

 private:
  // A few descriptors: enough for archives that go round their directories, few enough to
  // stay far below the descriptor limit (fewer where it is low: outDirsKept).
  static constexpr size_t kKept = 64;
  size_t capacity_ = outDirsKept(outSpareDescriptors());
  struct Kept {
    std::string path;
    int fd = -1;
    uint64_t used = 0;
  };
  Kept kept_[kKept];
  std::span<Kept> kept() { return std::span<Kept>(kept_, std::min(capacity_, kKept)); }
  uint64_t clock_ = 0;
  int root_ = -1;
  unsigned temps_ = 0;  // temporary files made, for their names
  int pid_ = static_cast<int>(getpid());  // in their names too: two runs never share one
};

// Opens (creating what is missing, when `create`) every directory along the first `len`
// bytes of `path`, a relative path whose components are separated by '/'; empty and "."
// components are passed over. A descriptor of the last directory, owned by the cache (it
// stays valid until the next call that opens another), or minus an error number: -ELOOP when a component is a
// symbolic link, -ENOTDIR when it is something else that is not a directory.
int outOpenDir(DirCache& dirs, const char* path, size_t len, bool create);

// The directories along a name that were missing before its file (or, for a name that ends
// in '/', the directory itself) was made: from the end of the first missing one (its length
// in the name) to the end of the name's directory part. firstMade 0: none.
struct MadeDirs {
  size_t firstMade = 0;
  size_t dirLen = 0;
};
// Notes which directories along the name's directory part (before its last '/') are missing.
void outNoteMissingDirs(DirCache& dirs, const char* name, MadeDirs* made);
// Removes the directories noted as made, deepest first, each from its parent's descriptor
// (never through a link), and forgets the descriptors kept. Empty and "." components of the
// name are no directories of their own.
void outRemoveMadeDirs(DirCache& dirs, const char* name, const MadeDirs& made);

// Whether a component of the directory part of `name` (before its last '/') exists as a
// symbolic link. Only what exists now is looked at: nothing is created.
bool outPathHasLink(DirCache& dirs, const char* name);

// The file of the entry in progress. It is created under a temporary name in its directory
// and takes the entry's name only in finish(), so that an interrupted or concurrent run never
// leaves a half-written file under a real name; whatever stands at that name (a file, a
// symbolic link) is replaced, never written through.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile() { discard(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // 0 or an error number (ELOOP: a link in the path; EISDIR: a directory has the name).
  int create(DirCache& dirs, const char* name);
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Appends n bytes: 0 or an error number.
  int write(const unsigned char* data, int64_t n);
  // The bytes the file holds from write(), those of a write that failed part of the way included.
  uint64_t written() const { return written_; }
  // The file grew by n bytes written by other means (a copy into its mapped pages) from
  // written() on: the descriptor moves past them, as if write() had put them there. 0 or an
  // error number.
  int appended(uint64_t n);
  // Empties the file again, for an entry whose output starts over.
  int truncate();
  // Closes the file (its modification time set first, when given) and gives it the entry's
  // name: 0 or an error number. A failed close is a failed write: the last bytes may reach
  // the disk only then.
  int finish(const struct timespec* mtime = nullptr);
  // Closes and removes the temporary file.
  void discard();

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  std::string leaf_;  // the entry's own name inside its directory
  uint64_t written_ = 0;
  char tmp_[32] = {};
};

// The temporary files the signal handlers remove: a slot is armed (with the entry's name for
// the line that says so) before its file is made, and disarmed once the file has its name or
// is gone. Slot 0 is the walk's own entry in progress; the others, entries decoded ahead.
constexpr int kTempSlots = 257;
// With no name: an entry decoded ahead whose file has its name (`tmp`) already, before the
// walk has come to it, which a signal removes without a word, as it removes the files ahead
// that have none yet.
void outArmTemp(int slot, int dirFd, const char* tmp, const char* name);
void outDisarmTemp(int slot);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of the entry in progress, say so in one
// line naming it, and end the run by the signal.
void outCatchSignals();
