// zip_builder.cpp - the test-side archive writer: every field is set by hand, so archives
// can be as wrong as a test needs them to be.
#include "zip_builder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace zt {

// Assembles ZIP archives as byte strings for the tests, together with the compressed data and
// sample contents they need. Each ZipBuilder step appends to out_, and entry() also keeps in
// entries_ the metadata and offset that centralDirectory() writes later. centralDirectory() in
// turn sets centralStart_ and centralCount_, which the end records read, so the usual order is
// entries, central directory, zip64 records, end record. The compressors throw std::runtime_error
// when their library reports failure. Numbers are split by shifts, so they come out little-endian
// on any host.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// Low half first: 0x04034b50 becomes 50 4b 03 04, the "PK\x03\x04" that opens a local header.
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(v & 0xffffffffu) + le32(v >> 32); }

namespace {

// Raw deflate data of `data`, ended by `flush`: Z_FINISH gives a whole stream, Z_SYNC_FLUSH
// one that stops on a byte boundary without a final block.
std::string deflateWith(const std::string& data, int level, int flush) {
  z_stream s{};
  // Negative window bits leave out the zlib header and checksum, since ZIP entries hold bare
  // deflate data.
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The whole input goes through a single deflate() call, so the buffer has to take everything at
  // once; the 16 extra bytes leave room for the marker a sync flush adds.
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // Only a finished stream reports Z_STREAM_END; a sync flush leaves it open and reports Z_OK.
  int want = flush == Z_FINISH ? Z_STREAM_END : Z_OK;
  if (deflate(&s, flush) != want || s.avail_in != 0) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

std::string deflateRaw(const std::string& data, int level) { return deflateWith(data, level, Z_FINISH); }

namespace {

std::string bzip2Of(const std::string& data) {
  // One percent plus 600 bytes is the margin bzip2 asks for to guarantee that any input fits.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length.
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

// Expects an encoder already set up by the caller and releases it here, before the result is
// checked, so a failed run frees it too.
std::string runLzma(lzma_stream& s, const std::string& data) {
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  size_t len = out.size() - s.avail_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END) throw std::runtime_error("lzma");
  out.resize(len);
  return out;
}

// Method 14's data: LZMA SDK version, the properties' size and the 5 properties, then raw
// LZMA1 data closed by the end marker (general-purpose bit 1).
std::string zipLzmaOf(const std::string& data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // Packs the three LZMA parameters into one byte: lc 3, lp 0, pb 2 give (2 * 5 + 0) * 9 + 3 = 93,
  // or 0x5d.
  std::string props(1, static_cast<char>((opt.pb * 5 + opt.lp) * 9 + opt.lc));
  // The raw encoder writes no header, so the parameters a decoder needs are put in front by hand.
  // The explicit length 4 keeps the final zero byte, and the properties are 1 byte plus the 4 of
  // the dictionary size.
  return std::string("\x10\x02\x05\x00", 4) + props + le32(opt.dict_size) + runLzma(s, data);
}

std::string xzOf(const std::string& data) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("lzma_easy_encoder");
  return runLzma(s, data);
}

std::string zstdOf(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t len = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(len)) throw std::runtime_error("zstd");
  out.resize(len);
  return out;
}

}  // namespace

// The level counts for deflate alone. A method number not listed here gets the content unchanged,
// so a test can write an entry with any method.
std::string compressAs(uint16_t method, const std::string& data, int level) {
  switch (method) {
    case 8: return deflateRaw(data, level);
    case 12: return bzip2Of(data);
    case 14: return zipLzmaOf(data);
    case 20:
    case 93: return zstdOf(data);
    case 95: return xzOf(data);
    default: return data;
  }
}

uint32_t crc32Of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// The same size and seed give the same text, so a test can call this once for the archive and
// again for the expected file.
std::string textData(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "header ", "deflate ", "stream ", "data\n",
                                "zip ",     "local ", "central ", "record ",  "chunk ", "block "};
  std::mt19937 rng(seed);
  std::string s;
  // The longest word has 8 bytes, so the loop passes n by at most 7 before the cut to size.
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

std::string randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

ZipBuilder& ZipBuilder::entry(const std::string& name, const std::string& content, const EntryOpts& o) {
  // Data given in o.stored goes in as it is, whatever the method; the CRC and uncompressed size
  // still come from content unless they are overridden.
  std::string data = o.stored ? *o.stored : compressAs(o.method, content, o.level);
  // LZMA data made here closes with its end marker, which general-purpose bit 1 announces.
  uint16_t flags = o.flags | (o.method == 14 && !o.stored ? 0x0002 : 0);
  // out_.size() is read before the header is appended, so the recorded offset is that of the local
  // header.
  Written w{name, o.method, flags, o.crc.value_or(crc32Of(content)),
            o.compSize.value_or(static_cast<uint32_t>(data.size())),
            o.uncompSize.value_or(static_cast<uint32_t>(content.size())), o.dosTime, o.dosDate, o.madeBy, o.externalAttrs, out_.size()};
  out_ += le32(0x04034b50) + le16(20) + le16(w.flags) + le16(w.method) + le16(w.dosTime) + le16(w.dosDate) +
          le32(w.crc) + le32(w.compSize) + le32(w.uncompSize) + le16(static_cast<uint16_t>(name.size())) +
          le16(static_cast<uint16_t>(o.extra.size())) + name + o.extra + data;
  // Writing a descriptor does not set general-purpose bit 3; the caller puts that in flags. The
  // header's crc and compSize overrides do not reach the descriptor, which has overrides of its
  // own for the CRC and uncompressed size.
  if (o.descriptor) {
    if (o.descriptorSig) out_ += le32(0x08074b50);
    out_ += le32(o.descriptorCrc.value_or(crc32Of(content)));
    uint64_t uncomp = o.descriptorUncompSize.value_or(content.size());
    if (o.descriptorZip64) {
      out_ += le64(data.size()) + le64(uncomp);
    } else {
      out_ += le32(static_cast<uint32_t>(data.size())) + le32(static_cast<uint32_t>(uncomp));
    }
  }
  // Otherwise the central header repeats the local header's values, overrides included, such as
  // the zeros of a streamed entry.
  if (o.centralTruth) {
    w.crc = crc32Of(content);
    w.compSize = static_cast<uint32_t>(data.size());
    w.uncompSize = static_cast<uint32_t>(content.size());
  }
  entries_.push_back(w);
  return *this;
}

// Bit 3 with zero CRC and sizes in the header leaves the real values to the descriptor, whose
// signature the format makes optional.
EntryOpts streamedOpts(uint16_t method, bool signature) {
  EntryOpts o;
  o.method = method;
  o.flags = 0x0008;
  o.compSize = 0;
  o.uncompSize = 0;
  o.crc = 0;
  o.descriptor = true;
  o.descriptorSig = signature;
  return o;
}

std::string zip64Extra() { return le16(0x0001) + le16(16) + le64(0) + le64(0); }

ZipBuilder& ZipBuilder::stored(const std::string& name, const std::string& content) {
  EntryOpts o;
  o.method = 0;
  return entry(name, content, o);
}

ZipBuilder& ZipBuilder::deflated(const std::string& name, const std::string& content) {
  return entry(name, content);
}

// The name must bring its own trailing slash; none is added.
ZipBuilder& ZipBuilder::dir(const std::string& name) {
  EntryOpts o;
  o.method = 0;
  return entry(name, "", o);
}

// Bytes added before an entry count in its recorded offset: after raw() with 35 bytes, the first
// entry is listed at 35, not 0.
ZipBuilder& ZipBuilder::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

ZipBuilder& ZipBuilder::centralDirectory(const std::string& comment) {
  // Must be taken before the first header is appended, as the end records work out the directory's
  // size from it.
  centralStart_ = out_.size();
  for (const Written& w : entries_) {
    // Each header carries a 4-byte extra field with an empty body, its length spelled out because
    // of the zero bytes, and the same comment.
    out_ += le32(0x02014b50) + le16(w.madeBy) + le16(20) + le16(w.flags) + le16(w.method) + le16(w.dosTime) +
            le16(w.dosDate) + le32(w.crc) + le32(w.compSize) + le32(w.uncompSize) +
            le16(static_cast<uint16_t>(w.name.size())) + le16(4) +
            le16(static_cast<uint16_t>(comment.size())) + le16(0) + le16(0) + le32(w.externalAttrs) +
            le32(static_cast<uint32_t>(w.offset)) + w.name + std::string("\xfe\xca\x00\x00", 4) + comment;
  }
  centralCount_ = entries_.size();
  return *this;
}

ZipBuilder& ZipBuilder::digitalSignature(const std::string& data) {
  out_ += le32(0x05054b50) + le16(static_cast<uint16_t>(data.size())) + data;
  return *this;
}

ZipBuilder& ZipBuilder::zip64EndRecord() {
  // The record is 56 bytes long, and its size field leaves out the first 12, hence 44. The
  // directory size is measured up to the present end of out_, so this has to follow
  // centralDirectory() directly.
  out_ += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(centralCount_) +
          le64(centralCount_) + le64(out_.size() - centralStart_) + le64(centralStart_);
  return *this;
}

ZipBuilder& ZipBuilder::zip64Locator() {
  // Finds the zip64 end record by stepping back its 56 bytes, so nothing may come between the two.
  out_ += le32(0x07064b50) + le32(0) + le64(out_.size() - 56) + le32(1);
  return *this;
}

ZipBuilder& ZipBuilder::endRecord(const std::string& comment) {
  out_ += le32(0x06054b50) + le16(0) + le16(0) + le16(static_cast<uint16_t>(centralCount_)) +
          le16(static_cast<uint16_t>(centralCount_)) + le32(static_cast<uint32_t>(out_.size() - centralStart_)) +
          le32(static_cast<uint32_t>(centralStart_)) + le16(static_cast<uint16_t>(comment.size())) + comment;
  return *this;
}

ZipBuilder& ZipBuilder::finish() { return centralDirectory().endRecord(); }

void ZipBuilder::writeTo(const std::string& path) const {
  std::ofstream f(path, std::ios::binary);
  f.write(out_.data(), static_cast<std::streamsize>(out_.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// The sync flush closes with an empty stored block, whose last bytes are 00 00 ff ff.
std::string deflateRawOpen(const std::string& data, int level) { return deflateWith(data, level, Z_SYNC_FLUSH); }

std::string deflateRawParts(const std::vector<DeflatePart>& parts, int memLevel) {
  // Makes one stream whose level and strategy change from part to part. An empty list throws from
  // at(0).
  z_stream z{};
  if (deflateInit2(&z, parts.at(0).level, Z_DEFLATED, -15, memLevel, parts[0].strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  unsigned char buf[1 << 16];
  auto drain = [&](int flush) {
    int r;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      r = deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // Ends the block and empties the pending output first, so the new settings start at the
      // part's boundary. Bytes that deflateParams put in buf would be lost, as drain starts again
      // at its front.
      drain(Z_BLOCK);
      if (deflateParams(&z, parts[i].level, parts[i].strategy) != Z_OK) throw std::runtime_error("deflateParams failed");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data.data()));
    z.avail_in = static_cast<uInt>(parts[i].data.size());
    drain(i + 1 == parts.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace zt
