// central_modes.h - the Unix modes the central directory gives, read once when an archive in a
// regular file is opened and kept in a compact table keyed by local header offset, so that an
// entry can carry its permissions and kind (a link) when the walk meets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zipsieve {

class CentralModes {
 public:
  // At most this many central headers are read, and kept (12 bytes each: 12 MiB at most);
  // the entries after them have no mode.
  static constexpr size_t kMaxRecords = size_t{1} << 20;
  // At most this many bytes of central directory are read.
  static constexpr uint64_t kMaxCentralBytes = uint64_t{1} << 30;

  // Reads the end record and the central directory of the archive that begins at `base` of
  // the regular file `fd` (pread alone: the descriptor's place is left alone), keeping every
  // header made on Unix with a mode. Whatever is missing, cut or out of place leaves the
  // table short or empty; `stop` ends the reading early.
  void build(int fd, int64_t base, const std::atomic<bool>& stop);
  // The mode the central directory gives the entry whose local header is at `offset` (as the
  // walk counts it) and whose name is `storedName` (the bytes as archived): 0 when no central
  // header made on Unix names that entry there.
  uint32_t modeOf(uint64_t offset, const std::string& storedName) const;
  size_t size() const { return records_.size(); }

 private:
  struct Record {
    uint32_t offsetLow;
    uint16_t offsetHigh;  // offsets up to 2^48
    uint16_t mode;        // the high half of the external attributes
    uint32_t nameHash;
    uint64_t offset() const { return offsetLow | uint64_t{offsetHigh} << 32; }
  };
  static_assert(sizeof(Record) == 12);
  std::vector<Record> records_;
};

}  // namespace zipsieve
