// make_seeds.cpp - writes the fuzz target's seed corpus with the tests' archive builder:
// one small archive for each record kind, entry kind, hostile name and kind of damage the
// tool knows about, so that the fuzzer starts from every corner of the format.
// Usage: zipsieve_fuzz_seeds DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zip_builder.h"

using namespace zt;

namespace {

// Builds the whole corpus in memory as pairs of a seed name and its bytes, then writes each pair
// to a file of its own. Archives come from chained builder calls: entries are appended first, and
// finish(), or the trailing records named one by one, closes the archive. EntryOpts override what
// an entry's headers say, so a seed can contradict its own data. Seeds too large to keep whole are
// written as a small archive behind a list of bytes to insert.
EntryOpts opts(uint16_t method, uint16_t flags = 0) {
  EntryOpts o;
  o.method = method;
  o.flags = flags;
  return o;
}

// A run of len copies of byte, put in at offset at. Offsets count the runs listed before it, so a
// second run must add the first one's length.
struct Insertion {
  size_t at;
  size_t len;
  unsigned char byte;
};

// Names become file names in main, so each must be unique and free of slashes.
std::vector<std::pair<std::string, std::string>> seeds() {
  std::vector<std::pair<std::string, std::string>> s;
  auto add = [&](const std::string& name, const std::string& bytes) { s.emplace_back(name, bytes); };
  const std::string text = textData(3000);

  add("typical", ZipBuilder().dir("d/").stored("d/a.txt", "0123456789").deflated("d/b.txt", text).finish().bytes());
  add("stored-only", ZipBuilder().stored("s", "stored bytes").finish().bytes());
  add("deflated-levels", ZipBuilder()
                             .entry("l0", text.substr(0, 700), [] { EntryOpts o; o.level = 0; return o; }())
                             .entry("l1", text.substr(0, 700), [] { EntryOpts o; o.level = 1; return o; }())
                             .entry("l9", text.substr(0, 700), [] { EntryOpts o; o.level = 9; return o; }())
                             .deflated("tiny", "x")
                             .deflated("empty", "")
                             .finish()
                             .bytes());
  add("random-deflated", ZipBuilder().deflated("r.bin", randomData(600)).finish().bytes());
  // The fuzz target plants a link named "link" in the destination before every run.
  add("through-the-planted-link",
      ZipBuilder().stored("link/x", "x").dir("link/d/").stored("link", "replaces the link").finish().bytes());
  // Each method gives two seeds, such as method-12 and method-12-streamed. The stored entry behind
  // the compressed one makes the reader find where the compressed data ends.
  for (uint16_t method : {12, 14, 93, 95}) {
    std::string m = std::to_string(method);
    add("method-" + m, ZipBuilder().entry("m.txt", text, opts(method)).stored("t", "t").finish().bytes());
    EntryOpts streamed = streamedOpts(method);
    add("method-" + m + "-streamed", ZipBuilder().entry("m.txt", text, streamed).stored("t", "t").finish().bytes());
  }
  {
    EntryOpts z64 = opts(8);
    // 0xFFFFFFFF in a 32-bit size field sends the reader to the ZIP64 extra field: id 1, length
    // 16, then the uncompressed and the compressed size, 8 bytes each in that order.
    z64.compSize = 0xFFFFFFFF;
    z64.uncompSize = 0xFFFFFFFF;
    z64.extra = le16(0x0001) + le16(16) + le64(text.size()) + le64(deflateRaw(text).size());
    add("zip64-local-sizes", ZipBuilder().entry("z.txt", text, z64).finish().bytes());
  }
  {
    EntryOpts e = opts(8);
    // The explicit length keeps the zero bytes; without it the string would end after three.
    e.extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    add("extra-and-comments",
        ZipBuilder().entry("e.txt", "extra", e).centralDirectory("file comment").endRecord("archive comment").bytes());
  }
  add("zip64-end-records",
      ZipBuilder().deflated("a", "alpha").centralDirectory().zip64EndRecord().zip64Locator().endRecord().bytes());
  add("digital-signature", ZipBuilder().deflated("a", "alpha").centralDirectory().digitalSignature("sig").endRecord().bytes());
  add("only-end-record", ZipBuilder().endRecord().bytes());
  add("trailing-bytes", ZipBuilder().stored("a", "a").finish().raw("junk").bytes());
  // The stub goes on after finish(), so the offsets recorded in the archive are 4 bytes short of
  // the real positions.
  add("stub-in-front", std::string("MZ\x90\x00", 4) + ZipBuilder().stored("a", "a").finish().bytes());
  {
    // Flag bit 3 announces a data descriptor. The first three variants keep their sizes in the
    // local header too; the streamed ones below zero them.
    EntryOpts sig = opts(8, 0x0008);
    sig.descriptor = true;
    EntryOpts nosig = sig;
    nosig.descriptorSig = false;
    EntryOpts z64 = sig;
    z64.descriptorZip64 = true;
    EntryOpts streamed = sig;  // sizes only in the descriptor, as a streaming writer puts them
    streamed.compSize = 0;
    streamed.uncompSize = 0;
    streamed.crc = 0;
    // Stored data has no end mark of its own, unlike deflate, so with zero sizes the descriptor is
    // the only clue to where the entry ends.
    EntryOpts streamedStored = streamed;
    streamedStored.method = 0;
    add("descriptors", ZipBuilder()
                           .entry("sig", "with signature", sig)
                           .entry("nosig", "without signature", nosig)
                           .entry("z64", "zip64 sizes", z64)
                           .finish()
                           .bytes());
    add("streamed", ZipBuilder().entry("s1", text.substr(0, 500), streamed).entry("s2", "second", streamed).finish().bytes());
    add("streamed-stored", ZipBuilder().entry("s", "stored, streamed", streamedStored).stored("t", "t").finish().bytes());
  }
  {
    EntryOpts tooLarge = opts(8);
    // The 30 extra bytes are the length of a local header's fixed part, so the claimed data runs
    // over b.txt's header up to its name.
    tooLarge.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 30);
    add("size-too-large", ZipBuilder().entry("a.txt", text, tooLarge).stored("b.txt", "bravo").finish().bytes());
    EntryOpts tooSmall = opts(8);
    tooSmall.compSize = static_cast<uint32_t>(deflateRaw(text).size() / 2);
    add("size-too-small", ZipBuilder().entry("a.txt", text, tooSmall).stored("b.txt", "bravo").finish().bytes());
    // Without finish() this is just the local entry: 30 bytes of header, 5 of name and 5 of data.
    // The broken entry below thus claims 40 + 40 = 80 bytes and swallows the real b.txt.
    std::string next = ZipBuilder().stored("b.txt", "bravo").bytes();
    EntryOpts broken = opts(8);
    // 0xff opens a deflate block of the reserved type 3, so decoding fails at the first byte.
    broken.stored = std::string(40, '\xff');
    broken.compSize = static_cast<uint32_t>(40 + next.size());
    add("broken-covering-next", ZipBuilder().entry("a.txt", "", broken).stored("b.txt", "bravo").finish().bytes());
    EntryOpts method12 = opts(12);
    method12.stored = "\xff" + randomData(60);
    add("unknown-method", ZipBuilder().entry("x.bz2", "", method12).stored("b", "b").finish().bytes());
  }
  {
    // Unlike zip64-local-sizes, no extra field is set here, so the real sizes are given nowhere in
    // the options.
    EntryOpts zip64 = opts(0);
    zip64.compSize = 0xFFFFFFFF;
    zip64.uncompSize = 0xFFFFFFFF;
    add("zip64-sizes", ZipBuilder().stored("t", "t").entry("big", "0123", zip64).finish().bytes());
    add("encrypted", ZipBuilder().entry("s", "ciphertext", opts(0, 1)).entry("d", text.substr(0, 200), opts(8, 1)).finish().bytes());
  }
  // Absolute, climbing, doubled-slash and empty names, then long ones: 204 bytes in all, and a
  // single component of 254, one below the usual limit of 255.
  add("names", ZipBuilder()
                   .stored("/abs/file", "1")
                   .stored("../../up", "2")
                   .stored("a/../b", "3")
                   .stored("..//x", "4")
                   .stored("", "5")
                   .dir("../")
                   .stored(std::string(194, 'p') + "/.zzz/./xy", "6")
                   .stored(std::string(250, 'n') + ".txt", "7")
                   .finish()
                   .bytes());
  // Each clash comes in both orders: directory then file for d, file then directory for f, with
  // f/g needing f to be a directory.
  add("collisions", ZipBuilder().dir("d/").stored("d", "x").stored("f", "f").dir("f/").stored("f/g", "g").finish().bytes());
  // An empty deflated entry still has compressed bytes, while an empty stored one has none.
  add("empty-files", ZipBuilder().stored("e0", "").deflated("e8", "").dir("d1//d2/").finish().bytes());
  {
    EntryOpts dirData = opts(8);
    add("directory-with-data", ZipBuilder().entry("d/", "not really empty", dirData).stored("d/t", "t").finish().bytes());
  }
  // The inner archive is stored, so its record signatures stand in plain sight inside the outer
  // entry's data.
  add("nested-archive",
      ZipBuilder().stored("inner.zip", ZipBuilder().stored("i", "inner").finish().bytes()).stored("z", "z").finish().bytes());
  {
    ZipBuilder many;
    for (int i = 0; i < 12; i++) many.deflated("m/" + std::to_string(i), textData(40 + i, i));
    add("many-entries", many.finish().bytes());
  }
  std::string whole = ZipBuilder().dir("d/").deflated("d/b.txt", text).stored("c", "c").finish().bytes();
  add("cut-in-data", whole.substr(0, whole.size() / 3));
  // Takes off the 22-byte end record and the last 8 bytes of the central directory.
  add("cut-in-central", whole.substr(0, whole.size() - 30));
  // Larger archives, as insertions into small ones (the fuzz target's "ZSPAD" inputs).
  auto padded = [&](const std::string& name, const std::vector<Insertion>& ins, const std::string& bytes) {
    // The header is the tag and a one-byte count, then 8 bytes for each insertion, then the small
    // archive. Offset and length take three bytes each, low byte first, so both must stay below
    // 2^24: 200000 is 40 0D 03 in hex.
    std::string head = std::string("ZSPAD") + static_cast<char>(ins.size());
    for (const Insertion& i : ins) {
      head += le16(static_cast<uint16_t>(i.at)) + static_cast<char>(i.at >> 16);
      head += le16(static_cast<uint16_t>(i.len)) + static_cast<char>(i.len >> 16);
      head += static_cast<char>(i.byte) + std::string(1, '\0');
    }
    add(name, head + bytes);
  };
  {
    // A stored entry of 200 KiB: its data is inserted.
    const size_t fill = 200000;
    EntryOpts big = opts(0);
    big.stored = "0123456789";
    // Sizes and CRC-32 describe the entry after the insertion: 200000 fill bytes, then the ten
    // digits.
    big.compSize = big.uncompSize = static_cast<uint32_t>(fill + 10);
    big.crc = crc32Of(std::string(fill, 'A') + "0123456789");
    ZipBuilder b;
    b.dir("d/").entry("big", "", big).deflated("d/after", text.substr(0, 300));
    // A 30-byte header and the 3-byte name "big" put the insertion right at the start of the data,
    // matching the order the CRC-32 was taken in.
    padded("padded-stored", {{b.offsetOf(1) + 30 + 3, fill, 'A'}}, b.finish().bytes());
    // The same with its size wrong: recovery searches through the data.
    EntryOpts wrong = big;
    wrong.compSize = static_cast<uint32_t>(fill / 2);
    ZipBuilder w;
    w.entry("big", "", wrong).deflated("after", text.substr(0, 300));
    padded("padded-stored-wrong-size", {{w.offsetOf(0) + 30 + 3, fill, 'A'}}, w.finish().bytes());
  }
  {
    // 150 KiB of something else in front of an archive, and 100 KiB of zeros between entries.
    std::string typical = ZipBuilder().dir("d/").stored("d/a.txt", "0123456789").deflated("d/b.txt", text).finish().bytes();
    padded("padded-stub", {{0, 150000, 'x'}}, typical);
    ZipBuilder b;
    b.stored("a", "alpha").deflated("b", text.substr(0, 500)).stored("c", "charlie");
    // The second offset adds 100000 because the zeros before b have already moved c.
    padded("padded-gap", {{b.offsetOf(1), 100000, 0}, {b.offsetOf(2) + 100000, 70000, 'P'}}, b.finish().bytes());
  }
  {
    // Unix modes and a link in the central directory; the last two bytes steer the library's
    // target to read it as a file (0x40), recovering (0x01), so that its modes are read.
    auto unixOpts = [](uint32_t mode, uint16_t method) {
      EntryOpts o = opts(method);
      // The Unix mode is the upper half of the external attributes: 0100755 becomes 0x81ED0000. A
      // link's data is its target path.
      o.externalAttrs = mode << 16;
      return o;
    };
    add("unix-modes-and-a-link", ZipBuilder()
                                     .entry("run", "#!/bin/sh\n", unixOpts(0100755, 0))
                                     .entry("d/", "", unixOpts(040755, 0))
                                     .entry("link", "d/target", unixOpts(0120777, 8))
                                     .finish()
                                     .bytes() +
                                     std::string("\x41\x00", 2));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // raw() without finish() adds no records, so cut and padded seeds reach the disk as built. The
  // padded ones are named .zip as well, though they start with the tag.
  for (const auto& [name, bytes] : seeds()) ZipBuilder().raw(bytes).writeTo((dir / (name + ".zip")).string());
  return 0;
}
