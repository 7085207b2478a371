// Entries whose sizes follow their data, as streaming writers make them: the data runs to
// the end of the deflate stream, or for stored data to the descriptor that fits it.
#include <cstdio>

#include "e2e.h"

namespace zt {
namespace {

std::string hex8(uint32_t v) {
  // Eight hex digits and the terminating zero take exactly nine bytes. The padding matters for
  // small values: 7 becomes 00000007, as the check mode test expects it.
  char b[9];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Every case runs twice: from a file and through a pipe, with the same result.
void expectBoth(const Case& c, const std::string& mode = "d") {
  expectCase(c, mode);
  SCOPED_TRACE("through a pipe");
  // The piped run gets a scratch directory of its own, so the tree compared below holds nothing
  // from the run before it.
  Scratch s;
  // The tool is given /dev/stdin as its archive path, and the archive file is what gets fed to it
  // there.
  RunResult r = runZipsieve(s / "x", {mode, "/dev/stdin"}, archiveFile(s, c.archive), true);
  EXPECT_EQ(r.status, c.status);
  // Messages carry source line numbers; masking turns them into the # that the expected texts
  // hold, so edits to the tool's sources don't break the cases.
  EXPECT_EQ(maskLines(r.err), c.err);
  // The whole tree is compared, so a stray extra file fails the case just as a missing one does.
  EXPECT_EQ(readTree(s / "x"), c.files);
}

TEST(Streamed, EntriesAndDescriptors) {
  std::string text = textData(20000, 21);
  std::string bin = randomData(3000, 22);
  EntryOpts z64 = streamedOpts(8);
  z64.extra = zip64Extra();
  z64.descriptorZip64 = true;
  // In zip64 a 32-bit size of 0xFFFFFFFF means that the real value stands in the extra field. The
  // stored variant below leaves these fields alone, so there the extra field is the header's sign
  // of zip64.
  z64.compSize = z64.uncompSize = 0xFFFFFFFF;
  EntryOpts z64Stored = streamedOpts(0, false);
  z64Stored.extra = zip64Extra();
  z64Stored.descriptorZip64 = true;
  // Stored data holding what looks like its own descriptor at offset 8, but with the wrong
  // CRC-32: the scan must go on to the real one.
  std::string decoy = "12345678" + le32(0xdeadbeef) + le32(8) + le32(8) + "tail";
  // The expected messages hold a progress line for stored entries and none for deflated ones. The
  // decoy entry is 24 bytes long: 8 of text, 12 of false descriptor whose sizes match that offset,
  // and 4 of tail. Its progress line must therefore show the full 24, not 8.
  const Case cases[] = {
      {"deflated, descriptor with signature",
       ZipBuilder().entry("a.txt", text, streamedOpts(8)).stored("b", "b").finish().bytes(),
       {{"a.txt", text}, {"b", "b"}}, progress("b", 3, 1) + kEnd},
      {"deflated, descriptor without signature",
       ZipBuilder().entry("a.txt", text, streamedOpts(8, false)).entry("c", bin, streamedOpts(8, false)).finish().bytes(),
       {{"a.txt", text}, {"c", bin}}, kEnd},
      {"deflated, zip64 descriptor", ZipBuilder().entry("a.txt", text, z64).stored("b", "b").finish().bytes(),
       {{"a.txt", text}, {"b", "b"}}, progress("b", 3, 1) + kEnd},
      {"directory entry", ZipBuilder().entry("d/", "", streamedOpts(8)).entry("d/e", "e", streamedOpts(8)).finish().bytes(),
       {{"d/", ""}, {"d/e", "e"}}, kEnd},
      {"empty file", ZipBuilder().entry("empty", "", streamedOpts(8)).finish().bytes(), {{"empty", ""}}, kEnd},
      {"stored, descriptor with signature",
       ZipBuilder().entry("s.bin", bin, streamedOpts(0)).stored("b", "b").finish().bytes(),
       {{"s.bin", bin}, {"b", "b"}}, progress("s.bin", 3000, 3000) + progress("b", 3, 1) + kEnd},
      {"stored, descriptor without signature, zip64",
       ZipBuilder().entry("s.bin", bin, z64Stored).stored("b", "b").finish().bytes(),
       {{"s.bin", bin}, {"b", "b"}}, progress("s.bin", 3000, 3000) + progress("b", 3, 1) + kEnd},
      {"stored data that holds a decoy descriptor",
       ZipBuilder().entry("s", decoy, streamedOpts(0, false)).finish().bytes(), {{"s", decoy}},
       progress("s", static_cast<long>(decoy.size()), static_cast<long>(decoy.size())) + kEnd},
      {"stored empty file", ZipBuilder().entry("e", "", streamedOpts(0)).finish().bytes(), {{"e", ""}},
       progress("e", 0, 0) + kEnd},
  };
  for (const Case& c : cases) expectBoth(c);
}

// A wrong descriptor doesn't cost the data: the file is still expected in full and the walk goes
// on to b, but the run ends with status 1.
TEST(Streamed, DescriptorThatDisagrees) {
  std::string text = textData(5000, 23);
  uint32_t crc = crc32Of(text);
  EntryOpts badCrc = streamedOpts(8);
  // Flipping one bit gives a value that differs from the true CRC-32 whatever the text is.
  badCrc.descriptorCrc = crc ^ 1;
  EntryOpts badSize = streamedOpts(8, false);
  // One less than the 5000 bytes of text, in a descriptor without a signature; the message must
  // name the size alone.
  badSize.descriptorUncompSize = 4999;
  const Case cases[] = {
      {"CRC-32", ZipBuilder().entry("a.txt", text, badCrc).stored("b", "b").finish().bytes(),
       {{"a.txt", text}, {"b", "b"}},
       "[extract*.cpp,#]Data descriptor disagrees: CRC-32 " + hex8(crc ^ 1) + " (data " + hex8(crc) + ")[a.txt]\n" +
           progress("b", 3, 1) + kEnd, "", 1},
      {"uncompressed size", ZipBuilder().entry("a.txt", text, badSize).stored("b", "b").finish().bytes(),
       {{"a.txt", text}, {"b", "b"}},
       "[extract*.cpp,#]Data descriptor disagrees: uncompressed size 4999 (data 5000)[a.txt]\n" + progress("b", 3, 1) +
           kEnd, "", 1},
  };
  for (const Case& c : cases) expectBoth(c);
}

TEST(Streamed, DamageAndCuts) {
  std::string text = textData(20000, 24);
  EntryOpts broken = streamedOpts(8);
  // The low three bits of 0xff read as a final block of type 3, which deflate reserves, so inflate
  // fails on the first byte and a.txt is not expected among the files.
  broken.stored = "\xff" + randomData(100, 25);
  EntryOpts noDescriptor = streamedOpts(8);
  // The next local header then follows the deflate stream directly. The file is complete and kept,
  // yet the entry counts as broken.
  noDescriptor.descriptor = false;
  // Neither string is finished with a central directory, so both end in a 16-byte descriptor and
  // the cuts count back from there. Cutting 40 bytes takes the descriptor and 24 bytes of data;
  // the expected count also subtracts the 30-byte header and the 5-byte name. Cutting 10 leaves 6
  // of the descriptor's 16 bytes, and the file survives because the deflate stream has already
  // ended.
  std::string whole = ZipBuilder().entry("a.txt", text, streamedOpts(8)).bytes();
  // Cutting 16 bytes here leaves all 20000 bytes of data, but without the descriptor nothing marks
  // their end, so no file is expected.
  std::string stored = ZipBuilder().entry("s", text, streamedOpts(0)).bytes();
  const Case cases[] = {
      {"broken deflate data, then good entries",
       ZipBuilder().entry("a.txt", "", broken).entry("b", "bravo", streamedOpts(8)).stored("c", "c").finish().bytes(),
       {{"b", "bravo"}, {"c", "c"}},
       "inflate: [-3]invalid block type\n[extract*.cpp,#]File Broken!!![a.txt]\n" + progress("c", 3, 1) + kEnd, "", 1},
      {"no descriptor after the data",
       ZipBuilder().entry("a.txt", text, noDescriptor).stored("c", "c").finish().bytes(),
       {{"a.txt", text}, {"c", "c"}},
       "[extract*.cpp,#]No data descriptor after the data[a.txt]\n[extract*.cpp,#]File Broken!!![a.txt]\n" +
           progress("c", 3, 1) + kEnd, "", 1},
      endsEarly({"deflated entry cut in its data", whole.substr(0, whole.size() - 40), {},
                 "[extract*.cpp:#]lack of data[" + std::to_string(whole.size() - 40 - 30 - 5) + "/33554432]\n" +
                     "[extract*.cpp,#]Entry cut short[a.txt]\n"}),
      endsEarly({"deflated entry cut in its descriptor", whole.substr(0, whole.size() - 10), {{"a.txt", text}},
                 "[extract*.cpp:#]lack of data[6/16]\n[extract*.cpp,#]Entry cut short[a.txt]\n"}),
      endsEarly({"stored entry cut before its descriptor", stored.substr(0, stored.size() - 16), {},
                 "[extract*.cpp:#]lack of data[" + std::to_string(text.size()) + "/33554432]\n" +
                     "[extract*.cpp,#]Entry cut short[s]\n"}),
  };
  for (const Case& c : cases) expectBoth(c);
}

// Mode h stops after the first entry: b is missing from the expected files even for the sound
// archive, and no closing message follows.
TEST(Streamed, CheckModeReadsTheWholeFirstEntry) {
  std::string text = textData(70000, 26);
  EntryOpts badCrc = streamedOpts(8);
  badCrc.descriptorCrc = 7;
  const Case cases[] = {
      {"sound", ZipBuilder().entry("a.txt", text, streamedOpts(8)).stored("b", "b").finish().bytes(), {{"a.txt", text}},
       ""},
      {"descriptor disagrees", ZipBuilder().entry("a.txt", text, badCrc).finish().bytes(), {{"a.txt", text}},
       "[extract*.cpp,#]Data descriptor disagrees: CRC-32 00000007 (data " + hex8(crc32Of(text)) + ")[a.txt]\n", "", 1},
  };
  for (const Case& c : cases) expectBoth(c, "h");
}

// More than one input chunk, and output past one block.
TEST(Streamed, LargeEntries) {
  // Random bytes hardly shrink under deflate, so these 36554432 bytes stay longer than one
  // 33554432-byte chunk when compressed.
  std::string big = randomData(0x2000000 + 3000000, 27);
  // Zeros are the opposite case: a small compressed input that unpacks to two full blocks and 5
  // bytes more.
  std::string zeros(0x2000000 * 2 + 5, '\0');
  for (const std::string* data : {&big, &zeros}) {
    Outcome o = runOn(ZipBuilder()
                          .entry("big", *data, streamedOpts(8))
                          .entry("s", *data, streamedOpts(0))
                          .stored("t", "t")
                          .finish()
                          .bytes());
    // Stops here on a wrong count, before the lookups by name below.
    ASSERT_EQ(o.files.size(), 3u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of megabytes.
    EXPECT_TRUE(o.files["big"] == *data);
    EXPECT_TRUE(o.files["s"] == *data);
    EXPECT_EQ(o.files["t"], "t");
    // Finding the last entry's progress line followed by the closing message shows that the walk
    // got past both large entries.
    EXPECT_NE(o.run.err.find(progress("t", 3, 1) + kEnd), std::string::npos) << o.run.err;
  }
}

}  // namespace
}  // namespace zt
