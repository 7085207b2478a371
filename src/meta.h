// meta.h - what the central directory adds to the tree: Unix permission bits and symbolic
// links, and the times of directory entries, applied once every file has been written (the
// central directory follows the last entry's data). Nothing is followed through a link, so
// no link the archive made can redirect a later change.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class DirCache;

// The names of the entries noted, kept on disk until the central directory pass needs them:
// an unnamed temporary file in the output directory (else in $TMPDIR or /tmp), so that the
// memory a run takes does not grow with the length of its names. Where no such file can be
// made or written, the rest stays in memory. A record is the name's length (2 bytes), the
// name, and for a timed directory its time (12 bytes).
class NameStore {
 public:
  NameStore() = default;
  ~NameStore();
  NameStore(const NameStore&) = delete;
  NameStore& operator=(const NameStore&) = delete;
  // Appends a record; its position.
  uint64_t append(int rootFd, const std::string& name, const struct timespec* mtime);
  // The record at `pos`: false when it cannot be read back.
  bool recordAt(uint64_t pos, std::string* name, struct timespec* mtime);
  void clear();

 private:
  void openFile(int rootFd);
  void flush();
  // `n` bytes at `pos`, read through a small cache of the file; nullptr when they cannot be.
  const unsigned char* bytesAt(uint64_t pos, size_t n);
  int fd_ = -1;
  bool tried_ = false;     // the temporary file was asked for once
  bool inMemory_ = false;  // it could not be written: what follows stays in pending_
  uint64_t fileLen_ = 0;   // records [0, fileLen_) are in the file, the rest in pending_
  std::string pending_;
  std::string cache_;
  uint64_t cacheAt_ = 0;
};

class TreeMetadata {
 public:
  // An entry extracted from the local header at `offset`, under `name` (a directory's ends in
  // '/'; `mtime`, when given, is the directory's time). Names that come to the output
  // directory itself ("./") are not noted: nothing of the archive applies to it.
  void noteEntry(const DirCache& dirs, uint64_t offset, const char* name, const struct timespec* mtime = nullptr);
  // A central directory header after its signature, `len` bytes of it (its 42 fixed bytes at
  // least; the whole header where the offset field says ZIP64): its attributes noted for the
  // entry it names by offset, when its host is Unix. `keepSpecialBits` lets set-user-ID,
  // set-group-ID and sticky bits through.
  void apply(const unsigned char* hdr, size_t len, bool keepSpecialBits);
  // Whether the header's offset is in its ZIP64 extra field, which apply() then needs.
  static bool offsetInExtra(const unsigned char* fixed);
  // Whether an entry was extracted from the local header at `offset`.
  bool has(uint64_t offset) { return find(offset) != nullptr; }
  // Entries that no central header reached: the archive was cut before its central directory.
  size_t unmatched() const { return noted_.size() - reached_; }
  // Applies what was noted: file modes and links, then each directory's time and mode,
  // deepest first. Only the last entry under a name counts: it made the file that is there.
  // The number of links that could not be made, each named.
  uint64_t finish(DirCache& dirs);

 private:
  // Per entry 24 bytes: where its local header is, a key of its name (a hash, the depth of
  // its path and whether it is a directory), where the name is in the store, and what the
  // central directory asks for it.
  struct Noted {
    uint64_t offset;
    uint64_t key;
    uint64_t namePos : 48;
    uint64_t todo : 16;
  };
  static_assert(sizeof(Noted) == 24);
  // The bits every file and directory was made with: an entry asking for them needs no change.
  static unsigned madeWith(bool dir);
  static uint64_t localOffset(const unsigned char* hdr, size_t len);
  Noted* find(uint64_t offset);
  void keepLastUnderEachName();
  bool applyToFile(DirCache& dirs, const Noted& n);
  void applyToDir(DirCache& dirs, const Noted& n);
  // A deque grows a block at a time: no copy of the whole, no doubling of its memory.
  std::deque<Noted> noted_;
  NameStore names_;
  size_t reached_ = 0;
  size_t next_ = 0;       // the entry after the one a central header found last
  bool byOffset_ = true;  // noted_ is in the order of its offsets
};
