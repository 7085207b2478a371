// extract.h - what happens to an entry's data: it is read in chunks (the first behind a
// synthetic zlib header), decoded by its method's decoder (or copied when stored) into output
// blocks, checked, written to files and directories, and the entry drivers tie these together.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "records.h"
#include "run.h"

// An entry's first chunk opens with the two bytes of a zlib stream header (deflate, 32 KiB
// window, no dictionary, valid check bits), as the deflate decoder reads ZIP's raw data;
// every decoder starts after them, and a search of the chunk can never match them.
constexpr unsigned char kSyntheticHdr[2] = {0x78, 0x9C};
constexpr int64_t kSyntheticLen = sizeof kSyntheticHdr;

// A decoder fills an output block in slices of this size, so that the CRC-32 reads the
// output while it is still in cache.
constexpr int64_t kSlice = 0x40000;

// Names longer than this are shortened to their first 196 bytes and their last 4.
constexpr size_t kNameLimit = 200;
constexpr size_t kNameTailKept = 4;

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
// extracted, and counts the failure.
void funcSayNotExtracted(Run& run, EntryKind kind, const LFileHdr& hdr, const char* name);
// Whether the tool decodes this compression method.
bool funcCanDecode(uint16_t method);
// Whether the options pass this entry over: not included, excluded, or (-n) its name exists.
bool funcPassedOver(const Run& run, const char* name);
// Whether an existing symbolic link stands in the entry's path; says so and counts it.
bool funcRefuseLinkedPath(Run& run, const char* name);

// What an entry's output came to: its CRC-32 and size, against the size its header declares
// (kNoBound where the header does not say). Output past the declared size is not the entry's.
constexpr uint64_t kNoBound = UINT64_MAX;
struct Tally {
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t bound = kNoBound;
  // A run that writes nothing keeps the Adler-32 of the output too: with no file to read
  // back, it is what a deflate check value is held against.
  bool keepsAdler = false;
  uint32_t adler = 1;
  void add(const unsigned char* p, int64_t n) {
    if (n <= 0) return;
    crc = crc32Update(crc, p, static_cast<size_t>(n));
    if (keepsAdler) adler = static_cast<uint32_t>(adler32_z(adler, p, static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
};

// What a streamed entry's data gave, to be held against its descriptor.
struct StreamTotals {
  uint32_t crc = 0;
  uint64_t compSize = 0;
  uint64_t uncompSize = 0;
};
// Reads the descriptor after a streamed entry's data when it agrees with what the data gave,
// with its signature or without, as the entry loop would take it; false (nothing read) when
// it does not agree or is not whole.
bool funcTakeAgreeingDescriptor(Run& run, bool zip64, const StreamTotals& t);

// How a sized entry came out of funcDecodeSized.
struct DecodedEntry {
  int64_t chunkLen = 0;  // the last chunk read
  int64_t consumed = 0;  // the logical stream so far, the 2 synthetic bytes included
  bool ended = false;    // the decoder found its stream's end
  bool cut = false;      // the archive ended inside the data (or a read failed)
  bool damaged = false;  // the decoder found damage, said with its own words
  uint64_t dataStart = 0;  // where the entry's data begins in the archive (recovery's cut)
};
// Decodes a sized entry's data, whatever its method, into its file: 0; kStatusResync after
// damage when the walk can resume at a local header in the chunk; kStatusDamaged in recovery
// (the archive stands where the damage was found); kStatusOver past the declared size;
// kStatusShort when the archive ends inside the data; or a failure.
int funcDecodeSized(Run& run, const LFileHdr& hdr, char* name, Tally& tally, bool firstChunkOnly, DecodedEntry* e);

// Reads the entry's next chunk into the input buffer; the first chunk opens with the two
// bytes of the synthetic zlib header.
int funcGetDecompressData(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize);
// The same read, without a word: the bytes it got (chunk_len is what it asked), or -1.
int64_t funcReadChunk(Run& run, int64_t& chunk_len, int64_t& consumed, int64_t compSize);
// Writes n bytes of data to the file `name`, created (truncated) or appended to.
int funcExecuteWriteFile(Run& run, char* name, int create, const unsigned char* data, int64_t n);
// Gives the entry's file its name, once the entry has ended (nothing when none was made).
int funcEndEntryFile(Run& run, const char* name, const struct timespec* mtime = nullptr);
// Ends an entry of the walk: its file named (with the time the archive gives it), a directory
// entry's time noted for the end of the run.
int funcEndEntry(Run& run, const LFileHdr& hdr, const char* name, const Block& extra);
// Writes the stored chunk in the input buffer to the entry's file.
int funcWriteUncompressedData(Run& run, char* name, bool first, int64_t consumed, int64_t chunk_len, Tally* tally);
// Creates every directory that is a prefix of name[0, len) ending just before a '/'.
int funcMakeDirFromFileName(Run& run, int len, char* name);
// Creates the directories of an entry without data whose name ends in '/'.
int funcMakeDir(Run& run, int len, char* name);
// The size a sized entry's header says it decodes to, or kNoBound.
uint64_t funcDeclaredSize(const LFileHdr& hdr);
// The descriptor after a sized entry with flag bit 3: true and its CRC-32 in *crc when it is
// there, read past when `consume`.
bool funcTakeSizedDescriptor(Run& run, const LFileHdr& hdr, uint32_t* crc, bool consume);
// Holds an entry's output against its CRC-32 and declared size, and says what differs.
bool funcCheckEntry(Run& run, const LFileHdr& hdr, const char* name, const Tally& t, bool takeDescriptor);
// Reads past an entry's data, chunk by chunk, so that a cut archive is reported as such.
int funcSkipEntryData(Run& run, int64_t compSize);
// An entry whose sizes follow its data: flag bit 3 and compressed size 0 (or the ZIP64
// marker, with a ZIP64 extra field).
bool funcIsStreamed(const LFileHdr& hdr);
// Reads a streamed entry to the end of its data and descriptor, writing its file when
// `write`; *mismatch when the descriptor disagrees with the data or is missing. 2 when
// damage moved the archive to a later local header.
int funcExtractStreamed(Run& run, const LFileHdr& hdr, char* name, bool write, bool* mismatch,
                        uint64_t* compSize = nullptr, uint64_t* uncompSize = nullptr);
// Whether a record the recovery walk can trust starts at p, with avail bytes there (and the
// archive ending after them when atEnd) and `remaining` bytes from p to the end (-1 when not
// known): 1 or 0, or minus the number of bytes it needs to see to tell.
int funcPlausibleRecord(const unsigned char* p, int64_t avail, bool atEnd, int64_t remaining);
// The same for the archive's current position, peeking without consuming. Where the walk
// stands after a sound record, or where an entry's sizes point, the header is trusted with
// sizes that run past the end: a cut archive's last entry still comes out as far as it goes.
int funcPlausibleHere(Run& run, bool checkSizes);
// Recovery: moves forward to the next plausible record, or to the end; bytes passed over.
// With keepAs, they are written to that file, as a stored entry's data, and *crc is their
// CRC-32.
int64_t funcScanForward(Run& run, char* keepAs, uint32_t* crc);
// Recovery: one entry; 0 when the archive stands on the next record, else where the search
// for one must start.
int funcRecoverLocalFileData(Run& run);
struct EntryCrypt;
// An encrypted entry, before its data: what it is encrypted with, the password, and the
// password held against the header in front of the data (peeked, so that the decoder still
// reads it). *open when the entry can be decrypted: *plain is then its header as for the data
// under the encryption (the real method) and *c holds the keys. Otherwise the entry was
// refused, said, and its data read past; the result is the walk's status.
int funcOpenEncrypted(Run& run, const LFileHdr& hdr, char* nm, const Block& extra, LFileHdr* plain, EntryCrypt* c,
                      bool* open);
// The encryption of the entry in progress, for its decoder and its checks, while it lasts.
class CryptScope {
 public:
  CryptScope(Run& run, const EntryCrypt& c) : run_(run) {
    run_.crypt = &c;
    run_.authFailed = false;
  }
  ~CryptScope() {
    run_.crypt = nullptr;
    run_.authFailed = false;
  }
  CryptScope(const CryptScope&) = delete;
  CryptScope& operator=(const CryptScope&) = delete;

 private:
  Run& run_;
};

// Extracts one entry; the archive stands after its local header signature.
int funcReadLocalFileData(Run& run);
