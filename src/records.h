// records.h - the readers of the archive's records: the local file header with its name
// and extra field, and the records that carry no entry data, which the walk reads past.
// What an entry's data holds is left to extract.
#pragma once

#include <cstdint>
#include <memory>

#include "ground.h"

struct Run;

// A heap block read from the archive: an entry's name (zero-terminated) or its extra field.
using Block = std::unique_ptr<char[]>;

// General-purpose flag bits of a local header.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagLzmaEndMarker = 0x0002;  // LZMA: an end-of-stream marker closes the data
constexpr uint16_t kFlagDescriptor = 0x0008;  // sizes and CRC-32 follow the data
constexpr uint16_t kFlagUtf8Name = 0x0800;  // the name is UTF-8 (without it: CP437)

// A size field of 0xFFFFFFFF says the real size is in a ZIP64 extra field.
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;

// The fixed fields of a local file header, in file order.
struct LFileHdr {
  uint16_t version = 0;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 = stored, 8 = deflate, ...
  uint16_t modTime = 0;
  uint16_t modDate = 0;
  uint32_t crc32 = 0;
  uint64_t compSize = 0;    // from the ZIP64 extra field where the header says 0xFFFFFFFF
  uint64_t uncompSize = 0;
  // After decoding and confinement: the length of the name as used, up to 3 bytes for each
  // byte stored (CP437 decoded to UTF-8), so wider than the header's field.
  uint32_t nameLen = 0;
  uint16_t extraLen = 0;
  bool zip64 = false;  // the extra field holds a ZIP64 extended-information field
  bool storedAsDir = false;  // the name as the archive meant it ended in '/' (before confinement)
};

// Which record funcReadOtherFileData reads past.
enum RecordKind : unsigned {
  kCentralDirHdr = 0,
  kDigitalSig = 1,
  kZip64EndRecord = 2,
  kZip64EndLocator = 3,
  kEndOfCentralDir = 4,
  kDataDescriptor = 5,  // after an entry whose local header gave its sizes as well
};


struct Entry;
class ArchiveReader;

// Reads the entry's local header after its signature, its name and its extra field; leaves
// the archive on the entry's first data byte (entry.dataAt). The name is the one the archive
// meant (a Unicode Path extra field, or the stored name decoded from CP437: names.h),
// confined; entry.stored keeps the bytes as stored. The entry owns what was allocated, also on
// failure; its extra stays empty when the field is. *zip64, once the name is read: whether
// the extra field holds a ZIP64 field (a data descriptor after the entry has 8-byte sizes).
int funcReadLFileHdr(ArchiveReader& fin, Entry& entry, bool* zip64);

// A central directory header, as a second reading of its entry needs it: the fields it
// shares with the local header (its sizes from a ZIP64 field where they overflow), where the
// local header should be, and its variable parts inside the record's own bytes.
struct CentralRecord {
  LFileHdr hdr;  // nameLen and extraLen as stored
  uint64_t localOffset = 0;
  const unsigned char* fixed = nullptr;  // the 42 bytes after the signature
  const unsigned char* name = nullptr;
  const unsigned char* extra = nullptr;
  uint16_t commentLen = 0;
  size_t length() const { return 46 + hdr.nameLen + hdr.extraLen + commentLen; }
};
// Reads the central header whose bytes after the signature are rec[0, avail): false when they
// are fewer than the header and its variable parts.
bool funcParseCentralRecord(const unsigned char* rec, size_t avail, CentralRecord* c);
// The name an entry's stored name bytes and extra field give, as the local header reader
// settles it (a Unicode Path field, CP437) and confined; hdr.nameLen becomes its length.
int funcSettleName(LFileHdr& hdr, Block& name, size_t storedLen, const unsigned char* extra, size_t extraLen);

// Confines a zero-terminated name below the current directory, in place: no leading '/',
// no component that is exactly "..". Returns the new length.
size_t funcConfineName(char* name);

// Reads past a record that carries no entry data, starting after its signature.
int funcReadOtherFileData(Run& run, unsigned kind);
