// extract.h - what happens to an entry's data: it is read in chunks (the first behind a
// synthetic zlib header), decoded by its method's decoder (or copied when stored) into output
// blocks, checked, written to files and directories, and the entry drivers tie these together;
// an entry starts and ends in one place each (entry.cpp). The rooms behind it: extract*.cpp.
#pragma once

#include <cstdint>

#include "entry.h"
#include "entrydata.h"
#include "records.h"
#include "run.h"

// What an entry's local header makes of it, in the order the cases are tested.
enum class EntryKind {
  kZip64,      // a size lives in a ZIP64 extra field: its data cannot be found
  kNotAFile,   // a file's name that confinement turned into a directory's ("x/..")
  kDirectory,  // the name ends in '/', whatever the sizes
  kEncrypted,  // flag bit 0: cannot be decoded
  kEmptyFile,  // both sizes really 0 (not in a data descriptor), a file name
  kNoData,     // compressed size 0 otherwise, not streamed: nothing to create
  kNoName,     // data but a name that confinement left empty
  kUnknownMethod,  // a compression method the tool cannot decode
  kStreamed,   // flag bit 3 and no size: the data runs to a data descriptor
  kData,       // stored or deflated data to extract
};
EntryKind funcEntryKind(const LFileHdr& hdr, const char* name);
// Says why an entry of kind kZip64, kNotAFile, kEncrypted, kNoName or kUnknownMethod is not
// extracted (hdr: its header, or for an encrypted one the header of the data under the
// encryption), and notes the failure.
void funcSayNotExtracted(Entry& entry, EntryKind kind, const LFileHdr& hdr);
// After a CRC-32 error in an encrypted entry: the traditional scheme's check byte lets one
// wrong password in 256 through, and the data it gives is noise.
void funcSayPasswordMayBeWrong(const Entry& entry);
// Whether the tool decodes this compression method.
bool funcCanDecode(uint16_t method);
// Whether the options pass this entry over: not included, excluded, or (-n) its name exists.
// Notes which include patterns the name matched.
bool funcPassedOver(Run& run, const char* name);
// Whether an existing symbolic link stands in the entry's path; says so and notes it.
bool funcRefuseLinkedPath(Run& run, Entry& entry);

// Decodes a sized entry's data, whatever its method, into its file: 0; kStatusResync after
// damage when the walk can resume at a local header in the chunk; kStatusDamaged in recovery
// (the archive stands where the damage was found); kStatusOver past the declared size;
// kStatusShort when the archive ends inside the data; or a failure. hdr: the entry's header,
// or for an encrypted one the header of the data under the encryption.
int funcDecodeSized(Run& run, Entry& entry, const LFileHdr& hdr, Tally& tally, bool firstChunkOnly, DecodedEntry* e);

// Reads the entry's next chunk into the input buffer; the first chunk opens with the two
// bytes of the synthetic zlib header.
int funcGetDecompressData(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize);
// Writes n bytes of data to the file `name`, created (truncated) or appended to.
int funcExecuteWriteFile(Run& run, char* name, int create, const unsigned char* data, int64_t n);
// Gives the entry's file its name, once the entry has ended (nothing when none was made).
int funcEndEntryFile(Run& run, const char* name, const struct timespec* mtime = nullptr);

// The start of every entry the walk meets: its local header read (the signature was), the
// archive left on its data.
int funcStartEntry(Run& run, Entry& entry);
// The end of every entry: its file named (with the time the archive gives it), what it made
// noted for the central directory's attributes (a directory entry's time for the end of the
// run), what became of it counted into the run's tallies and written to the report. A
// routine that must know whether the file took its name before it says what became of the
// entry (the central directory's second reading) closes it first; the end then only counts
// and reports. The status of the naming.
int funcEndEntry(Run& run, Entry& entry);
// The first half of the end: the file named, what it made noted; entry.wrote says whether a
// file or directory stands under the name now.
int funcCloseEntry(Run& run, Entry& entry);
// The progress line of a stored chunk written (none with -q); `consumed` counts the chunks'
// bytes so far with the two of the synthetic header.
void funcSayStoredChunk(const Run& run, const char* name, int64_t consumed, int64_t n);
// Writes the stored chunk in the input buffer to the entry's file.
int funcWriteUncompressedData(Run& run, Entry& entry, bool first, int64_t consumed, int64_t chunk_len, Tally* tally);
// Creates every directory that is a prefix of the entry's name ending just before a '/'.
int funcMakeDirFromFileName(Run& run, Entry& entry);
// Creates the directories of an entry without data whose name ends in '/'.
int funcMakeDir(Run& run, Entry& entry);
// Holds an entry's output against its CRC-32 and declared size, and says what differs.
bool funcCheckEntry(Run& run, Entry& entry, const LFileHdr& hdr, const Tally& t, bool takeDescriptor);
// Reads past an entry's data, chunk by chunk, so that a cut archive is reported as such.
int funcSkipEntryData(Run& run, int64_t compSize);
// An entry whose sizes follow its data: flag bit 3 and compressed size 0 (or the ZIP64
// marker, with a ZIP64 extra field).
bool funcIsStreamed(const LFileHdr& hdr);
// Reads a streamed entry to the end of its data and descriptor, writing its file when
// `write`; *mismatch when the descriptor disagrees with the data or is missing. 2 when
// damage moved the archive to a later local header.
int funcExtractStreamed(Run& run, Entry& entry, const LFileHdr& hdr, bool write, bool* mismatch,
                        uint64_t* compSize = nullptr, uint64_t* uncompSize = nullptr);
// Whether a record the recovery walk can trust starts at p, with avail bytes there (and the
// archive ending after them when atEnd) and `remaining` bytes from p to the end (-1 when not
// known): 1 or 0, or minus the number of bytes it needs to see to tell.
int funcPlausibleRecord(const unsigned char* p, int64_t avail, bool atEnd, int64_t remaining);
// The same for the archive's current position, peeking without consuming. Where the walk
// stands after a sound record, or where an entry's sizes point, the header is trusted with
// sizes that run past the end: a cut archive's last entry still comes out as far as it goes.
int funcPlausibleHere(Run& run, bool checkSizes);
// A signed data descriptor record at the current position. Where a record begins, recovery
// reads it past as one, as extraction does (after an entry that gave its sizes, some writers
// put one); the scan never stops at one, since inside damage it is no place to start again.
bool funcDescriptorHere(Run& run);
// Recovery: moves forward to the next plausible record, or to the end; bytes passed over.
// With keepAs, they are written to that entry's file, as a stored entry's data, and *crc is
// their CRC-32.
int64_t funcScanForward(Run& run, Entry* keepAs, uint32_t* crc);
// Recovery: one entry, read and ended; 0 when the archive stands on the next record, else
// where the search for one must start.
int funcRecoverLocalFileData(Run& run, Entry& entry);
// Recovery's end of an entry read (by the walk, or ahead of it): ended, and what it came to
// noted for the central directory's second reading.
void funcEndRecoveredEntry(Run& run, Entry& entry);
// Recovery's reading of an entry whose header is known, its data at entry.dataAt (where the
// archive stands): the same as for a local header the walk met. The entry is not ended.
int funcRecoverEntryAt(Run& run, Entry& entry);
struct EntryCrypt;
// An encrypted entry, before its data: what it is encrypted with, the password, and the
// password held against the header in front of the data (peeked, so that the decoder still
// reads it). *open when the entry can be decrypted: *plain is then its header as for the data
// under the encryption (the real method) and *c holds the keys. Otherwise the entry was
// refused, said, and its data read past; the result is the walk's status.
int funcOpenEncrypted(Run& run, Entry& entry, LFileHdr* plain, EntryCrypt* c, bool* open);
// The entry's encryption, for its decoder and its checks, while it lasts.
class CryptScope {
 public:
  CryptScope(Entry& entry, const EntryCrypt& c) : entry_(entry) {
    entry_.crypt = &c;
    entry_.authFailed = false;
  }
  ~CryptScope() {
    entry_.crypt = nullptr;
    entry_.authFailed = false;
  }
  CryptScope(const CryptScope&) = delete;
  CryptScope& operator=(const CryptScope&) = delete;

 private:
  Entry& entry_;
};

// Extracts the entry whose local header was just read (its data next in the archive), and
// ends it.
int funcExtractLocalFile(Run& run, Entry& entry);
