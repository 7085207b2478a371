// witness.h - the central directory as a second witness in recovery: what the walk made of
// each local header it met, the spans of central directory headers it read, and the pass
// that tries again, once the walk has ended, every entry the central directory names and the
// walk did not get out intact. Only a regular file can be read a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct Run;

class CentralWitness {
 public:
  // What became of the entry whose local header the walk met at `offset`, under `name` (as
  // the walk settled it; nullptr when its header could not be read).
  void noteEntry(uint64_t offset, bool intact, bool countedDamaged, const char* name);
  // A name under which the walk got an entry out intact, and whether one was (by a hash of
  // the name: a name that merely shares its hash is passed over, never written).
  void noteIntactName(const char* name);
  bool intactName(const char* name);
  // Whether the walk met an entry under a name of this hash, anywhere.
  bool metName(uint64_t hash);
  // A central directory header the walk read whole, from `from` up to `to`.
  void noteCentral(uint64_t from, uint64_t to);

  struct Seen {
    bool met = false;
    bool intact = false;
    bool countedDamaged = false;
    uint64_t nameHash = 0;  // of the name the walk gave it
  };
  Seen seen(uint64_t offset) const;
  uint64_t firstMet() const { return met_.empty() ? 0 : met_.front() >> kFlagBits; }
  const std::vector<std::pair<uint64_t, uint64_t>>& spans() const { return spans_; }

 private:
  // The walk only moves forward, so the offsets come in order: one sorted list, 16 bytes an
  // entry, the offset above two flag bits, and a hash of the entry's name.
  static constexpr unsigned kFlagBits = 2;
  std::vector<uint64_t> met_;
  std::vector<uint64_t> metNames_;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  std::vector<uint64_t> intactNames_;
  bool sorted_ = true;
  std::vector<uint64_t> metNamesSorted_;  // made when first asked
};

// After recovery's walk, in a regular file: each central directory header whose entry did not
// come out intact is read again, and its entry tried at the offset it gives, through its local
// header when that is sound, else with the central header's name, method, flags, sizes and
// CRC-32, the data where the central header's name and extra lengths put it. What comes out
// is kept only when it is whole (held to the central header's CRC-32 and sizes); nothing that
// fails is written over anything. An entry recovered this way counts as intact, and the run
// is not whole.
void funcWitnessPass(Run& run);
// Through a pipe there is no second reading, but the central directory still says what the
// archive held: a central header whose entry the walk never met (or met only under another
// name, its local header damaged) names it as lost. `rec` holds the header's bytes after its
// signature, `avail` of them.
void funcWitnessName(Run& run, const unsigned char* rec, size_t avail);
uint64_t funcNameHash(const char* name);
