// zip_builder.cpp - the test-side archive writer: every field is set by hand, so archives
// can be as wrong as a test needs them to be.
#include "zip_builder.h"

#include <zlib.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace zt {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(v & 0xffffffffu) + le32(v >> 32); }

namespace {

// Raw deflate data of `data`, ended by `flush`: Z_FINISH gives a whole stream, Z_SYNC_FLUSH
// one that stops on a byte boundary without a final block.
std::string deflateWith(const std::string& data, int level, int flush) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int want = flush == Z_FINISH ? Z_STREAM_END : Z_OK;
  if (deflate(&s, flush) != want || s.avail_in != 0) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

std::string deflateRaw(const std::string& data, int level) { return deflateWith(data, level, Z_FINISH); }

uint32_t crc32Of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string textData(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "header ", "deflate ", "stream ", "data\n",
                                "zip ",     "local ", "central ", "record ",  "chunk ", "block "};
  std::mt19937 rng(seed);
  std::string s;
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
  std::string data = o.stored ? *o.stored : (o.method == 8 ? deflateRaw(content, o.level) : content);
  Written w{name, o.method, o.flags, o.crc.value_or(crc32Of(content)),
            o.compSize.value_or(static_cast<uint32_t>(data.size())),
            o.uncompSize.value_or(static_cast<uint32_t>(content.size())), out_.size()};
  out_ += le32(0x04034b50) + le16(20) + le16(w.flags) + le16(w.method) + le16(0) + le16(0x21) +
          le32(w.crc) + le32(w.compSize) + le32(w.uncompSize) + le16(static_cast<uint16_t>(name.size())) +
          le16(static_cast<uint16_t>(o.extra.size())) + name + o.extra + data;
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
  entries_.push_back(w);
  return *this;
}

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

ZipBuilder& ZipBuilder::dir(const std::string& name) {
  EntryOpts o;
  o.method = 0;
  return entry(name, "", o);
}

ZipBuilder& ZipBuilder::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

ZipBuilder& ZipBuilder::centralDirectory(const std::string& comment) {
  centralStart_ = out_.size();
  for (const Written& w : entries_) {
    out_ += le32(0x02014b50) + le16(0x031e) + le16(20) + le16(w.flags) + le16(w.method) + le16(0) +
            le16(0x21) + le32(w.crc) + le32(w.compSize) + le32(w.uncompSize) +
            le16(static_cast<uint16_t>(w.name.size())) + le16(4) +
            le16(static_cast<uint16_t>(comment.size())) + le16(0) + le16(0) + le32(0) +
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
  out_ += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(centralCount_) +
          le64(centralCount_) + le64(out_.size() - centralStart_) + le64(centralStart_);
  return *this;
}

ZipBuilder& ZipBuilder::zip64Locator() {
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

std::string deflateRawOpen(const std::string& data, int level) { return deflateWith(data, level, Z_SYNC_FLUSH); }

}  // namespace zt
