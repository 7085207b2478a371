// zip_builder.h - builds ZIP archives byte by byte for the tests and the fuzz corpus: sound
// ones, and malformed ones with wrong sizes, cut files, stray records and hostile names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zt {

std::string deflateRaw(const std::string& data, int level = 6);
// An entry's data as the method stores it: deflate (8), bzip2 (12), LZMA with its ZIP header
// and end marker (14), zstd (93, and 20), xz (95); other methods get the data as it is.
std::string compressAs(uint16_t method, const std::string& data, int level = 6);
uint32_t crc32Of(const std::string& data);

// Text-like data that compresses, or bytes that do not: seeded, so runs repeat.
std::string textData(size_t n, uint32_t seed = 1);
std::string randomData(size_t n, uint32_t seed = 1);

// How one local entry is written. Unset sizes and CRC are the true ones; `stored` is what
// the archive holds as the entry's data (by default the content, deflated for method 8).
struct EntryOpts {
  uint16_t method = 8;
  uint16_t flags = 0;
  std::optional<uint32_t> compSize;
  std::optional<uint32_t> uncompSize;
  std::optional<uint32_t> crc;
  std::optional<std::string> stored;
  std::string extra;
  int level = 6;
  // The MS-DOS time and date fields (the builder's default is 1980-01-01 00:00).
  uint16_t dosTime = 0;
  uint16_t dosDate = 0x21;
  // The central directory's "version made by" (host in the high byte: 3 is Unix) and external
  // attributes (a Unix mode in the high 16 bits).
  uint16_t madeBy = 0x031e;
  uint32_t externalAttrs = 0;
  // A data descriptor after the data; with or without its signature, 8-byte sizes if zip64.
  // (Data of method 14 made by the builder sets flag bit 1: it closes with an end marker.)
  bool descriptor = false;
  bool descriptorSig = true;
  bool descriptorZip64 = false;
  // Values the descriptor states, when they are to differ from the truth.
  std::optional<uint32_t> descriptorCrc;
  std::optional<uint64_t> descriptorUncompSize;
  // The central directory header carries the true CRC-32 and sizes, whatever the local
  // header says (as every streaming writer's does).
  bool centralTruth = false;
};

// Options for an entry whose sizes follow its data, as a streaming writer makes it: flag
// bit 3, sizes and CRC-32 0 in the local header, a descriptor after the data.
EntryOpts streamedOpts(uint16_t method = 8, bool signature = true);
// The ZIP64 extended-information extra field a streaming writer puts in a local header.
std::string zip64Extra();

class ZipBuilder {
 public:
  ZipBuilder& entry(const std::string& name, const std::string& content, const EntryOpts& opts = {});
  ZipBuilder& stored(const std::string& name, const std::string& content);
  ZipBuilder& deflated(const std::string& name, const std::string& content);
  ZipBuilder& dir(const std::string& name);
  ZipBuilder& raw(const std::string& bytes);

  // Central directory headers for every entry so far, optionally with a comment each.
  ZipBuilder& centralDirectory(const std::string& comment = "");
  ZipBuilder& digitalSignature(const std::string& data);
  ZipBuilder& zip64EndRecord();
  ZipBuilder& zip64Locator();
  ZipBuilder& endRecord(const std::string& comment = "");
  // Central directory and end record: a whole archive.
  ZipBuilder& finish();

  const std::string& bytes() const { return out_; }
  size_t size() const { return out_.size(); }
  // Offset of the local header of entry i.
  size_t offsetOf(size_t i) const { return entries_.at(i).offset; }
  void writeTo(const std::string& path) const;

 private:
  struct Written {
    std::string name;
    uint16_t method, flags;
    uint32_t crc, compSize, uncompSize;
    uint16_t dosTime, dosDate;
    uint16_t madeBy;
    uint32_t externalAttrs;
    size_t offset;
  };
  std::string out_;
  std::vector<Written> entries_;
  size_t centralStart_ = 0;
  size_t centralCount_ = 0;
};

std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);

// Raw deflate data of `data` that stops on a sync flush instead of a final block, so that
// more blocks (or broken ones) can follow it.
std::string deflateRawOpen(const std::string& data, int level = 6);

// Raw deflate data of the parts in turn, each at its own level and zlib strategy: a change
// ends a block, so that one stream holds stored, fixed, dynamic, Huffman-only and run-length
// blocks, the window carried across them. A smaller memory level makes shorter blocks (4096
// symbols at 6).
struct DeflatePart {
  std::string data;
  int level = 6;
  int strategy = 0;  // Z_DEFAULT_STRATEGY
};
std::string deflateRawParts(const std::vector<DeflatePart>& parts, int memLevel = 8);

}  // namespace zt
