// Check mode: the first entry's header, first chunk and descriptor, through extraction's
// own readers and writers; nothing after the first entry is read.
#include "e2e.h"

namespace zt {
namespace {

constexpr size_t kMiB32 = 0x2000000;

TEST(Check, FirstEntry) {
  std::string text = textData(5000);
  // Flag bit 3 tells a reader that the CRC-32 and sizes follow the data; the descriptor record
  // itself is asked for separately.
  EntryOpts described = opts(8, 0x0008);
  described.descriptor = true;
  EntryOpts noData = opts(0);  // the uncompressed size says 3
  // With no data the entry makes a/ and a/b/ but no file c, while the truly empty a/empty does
  // come out as a file.
  noData.stored = "";
  EntryOpts tooLarge = opts(8);
  // 30 is the length of a local header's fixed part, so the declared data runs on into the header
  // of entry b. The text must still be written before the run fails.
  tooLarge.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 30);
  EntryOpts dirWithData = opts(8);
  // Rows follow Case's field order: name, archive, files, stderr, stdout, status. One that stops
  // after stderr also expects empty stdout and status 0.
  const Case cases[] = {
      {"first record is not a local header", ZipBuilder().endRecord().bytes(), {}, "",
       "Find NON local data signature\n", 1},
      {"deflated first entry followed by another entry",
       ZipBuilder().deflated("a.txt", text).deflated("b.txt", "other").finish().bytes(), {{"a.txt", text}}, ""},
      {"deflated first entry with its descriptor",
       ZipBuilder().entry("a.txt", text, described).finish().bytes(), {{"a.txt", text}}, ""},
      {"stored first entry goes through the stored writer",
       ZipBuilder().stored("mimetype", "application/epub+zip").deflated("b", text).finish().bytes(),
       {{"mimetype", "application/epub+zip"}},
       "[extract*.cpp,#]Writing Uncompressed data [mimetype,22,20]\n"},
      {"directory first entry", ZipBuilder().dir("d/e/").stored("d/e/f", "f").finish().bytes(),
       {{"d/", ""}, {"d/e/", ""}}, ""},
      {"directory first entry with data", ZipBuilder().entry("d/", "", dirWithData).finish().bytes(), {{"d/", ""}}, ""},
      {"empty first file", ZipBuilder().stored("a/empty", "").finish().bytes(), {{"a/", ""}, {"a/empty", ""}}, ""},
      {"compressed size 0 makes the directories along any name",
       ZipBuilder().entry("a/b/c", "abc", noData).finish().bytes(),
       {{"a/", ""}, {"a/b/", ""}}, ""},
      {"encrypted first entry", ZipBuilder().entry("secret", text, opts(8, 1)).finish().bytes(), {},
       "[extract*.cpp,#]Encrypted entry skipped[secret]\n" + kPasswordHint, "", 1},
      {"archive ends right after the first entry's data", ZipBuilder().deflated("a.txt", text).bytes(),
       {{"a.txt", text}}, "[zuroz.cpp:#]less data size[0] \n", "", 1},
      {"damage in the first chunk keeps the output before a bad check value",
       ZipBuilder().entry("a.txt", text, tooLarge).stored("b", "b").finish().bytes(), {{"a.txt", text}},
       "inflate: [-3]incorrect data check\n[extract*.cpp,#]File Broken!!![a.txt]\n", "", 1},
      {"a first entry whose CRC-32 differs", ZipBuilder().entry("a.txt", text, [] {
         // The expected message repeats this stated value beside the data's own CRC-32; the file
         // is kept despite the mismatch.
         EntryOpts o = opts(8);
         o.crc = 0x12345678;
         return o;
       }()).finish().bytes(), {{"a.txt", text}},
       "[extract*.cpp,#]CRC-32 error: the archive says 12345678, the data gives " + crcHex(text) + "[a.txt]\n", "", 1},
      {"empty archive", "", {}, "[zuroz.cpp:#]less data size[0]\n", "", 1},
  };
  for (const Case& c : cases) expectCase(c, "h");
}

// Only the first chunk is inflated: the file holds what its 32 MiB - 2 bytes give.
TEST(Check, FirstEntryLargerThanOneChunk) {
  // Random bytes do not shrink under deflate, so the compressed entry is about 1,000,000 bytes
  // longer than one chunk.
  std::string data = randomData(kMiB32 + 1000000, 5);
  Outcome o = runOn(ZipBuilder().deflated("big", data).finish().bytes(), "h");
  EXPECT_EQ(o.run.err, "");
  ASSERT_EQ(o.files.size(), 1u);
  const std::string& got = o.files["big"];
  // The exact length depends on where the chunk cuts the deflate stream, so it is only bounded:
  // above 32,554,432 and below 34,554,432 bytes.
  EXPECT_GT(got.size(), kMiB32 - 1000000);
  EXPECT_LT(got.size(), data.size());
  // Compared as a bool, so that a failure does not print megabytes of data.
  EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
}

}  // namespace
}  // namespace zt
