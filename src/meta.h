// meta.h - what the central directory adds to the tree: Unix permission bits and symbolic
// links, applied to the entries already extracted from the local headers, once every file has
// been written (the central directory follows the last entry's data). Nothing is followed
// through a link, so no link the archive made can redirect a later change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class DirCache;

class TreeMetadata {
 public:
  // An entry extracted from the local header at `offset`, under `name` (a directory's ends
  // in '/').
  void noteEntry(uint64_t offset, const char* name);
  // A central directory header's 42 fixed bytes (after its signature): its attributes applied
  // to the entry it names by offset, when its host is Unix. `keepSpecialBits` lets set-user-ID,
  // set-group-ID and sticky bits through.
  void apply(DirCache& dirs, const unsigned char* fixed, bool keepSpecialBits);
  // Whether an entry was extracted from the local header at `offset` (and no header reached it yet).
  bool has(uint64_t offset) const { return made_.count(offset) > 0; }
  // Entries that no central header reached: the archive was cut before its central directory.
  size_t unmatched() const { return made_.size(); }

 private:
  // The bits every file and directory was made with: an entry asking for them needs no change.
  static unsigned madeWith(bool dir);
  // At most this many entries are remembered, so that an archive of tiny entries cannot grow
  // the run's memory without end; later entries keep the default permissions.
  static constexpr size_t kMaxEntries = 1 << 20;
  std::unordered_map<uint64_t, std::string> made_;
};
