// Entries one by one: stored, deflated, directories, empty files, entries that cannot be
// extracted, damage and the move to the next local header, and the writes.
#include "e2e.h"

namespace zt {
namespace {

// Directory entries and names with slashes must yield every directory on the path, and an entry
// that produces no bytes must still yield its file. Where another entry follows the odd one, its
// extraction shows that the walk found the next local header.
TEST(Entries, FilesAndDirectories) {
  EntryOpts emptyDeflated = opts(8);
  // An engaged but empty `stored` puts no data at all behind the header. Deflating "" would not do
  // that, since even an empty deflate stream takes up bytes; the entry `e` below covers that form.
  emptyDeflated.stored = "";
  EntryOpts sizeOnlyUncompressed = opts(0);
  // The header claims 5 bytes of output from 0 bytes of data. An empty file would hide the
  // contradiction, so the entry is reported, nothing is created, and `t` must still come out.
  sizeOnlyUncompressed.uncompSize = 5;
  EntryOpts deflatedDir = opts(8);  // as Python's zipfile writes a deflated directory
  const Case cases[] = {
      {"stored entry creates the directories along its name",
       ZipBuilder().stored("a/b/c.txt", "abc").finish().bytes(),
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "abc"}},
       progress("a/b/c.txt", 5, 3) + kEnd},
      {"deflated entry that inflates to nothing is an empty file",
       ZipBuilder().deflated("e", "").finish().bytes(), {{"e", ""}}, kEnd},
      {"doubled slash in a directory name", ZipBuilder().dir("d1//d2/").finish().bytes(),
       {{"d1/", ""}, {"d1/d2/", ""}}, kEnd},
      {"empty stored file", ZipBuilder().stored("sub/.keep", "").finish().bytes(), {{"sub/", ""}, {"sub/.keep", ""}},
       kEnd},
      {"empty file of method 8 with no data", ZipBuilder().entry("__init__.py", "", emptyDeflated).finish().bytes(),
       {{"__init__.py", ""}}, kEnd},
      {"compressed size 0 with an uncompressed size creates nothing",
       ZipBuilder().entry("u", "", sizeOnlyUncompressed).stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]Entry without data, not extracted[u]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"directory entry with data", ZipBuilder().entry("d/", "", deflatedDir).stored("d/t", "t").finish().bytes(),
       {{"d/", ""}, {"d/t", "t"}}, progress("d/t", 3, 1) + kEnd},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(Entries, EntriesThatCannotBeExtractedAreReadPast) {
  // 0xFFFFFFFF in the size fields is the format's marker for sizes kept in a ZIP64 extra field.
  // Without a usable compressed size the next header cannot be located, so `t` before the entry is
  // extracted and `u` after it is not.
  EntryOpts zip64 = opts(0);
  zip64.compSize = 0xFFFFFFFF;
  zip64.uncompSize = 0xFFFFFFFF;
  // The header promises 10 bytes and 4 follow, with the archive ending there because `finish()` is
  // not called. The message counts 2 more on both sides, 6 of 12, and the directory is expected
  // although its data is short.
  EntryOpts cutDir = opts(0);
  cutDir.compSize = 10;
  cutDir.stored = "abcd";
  // A skipped entry costs only itself: the one behind it is still extracted, though the run
  // reports failure. Method 0x4108 is 16648, whose low byte is 8, so a number narrowed to a byte
  // would pass for deflate.
  const Case cases[] = {
      {"encrypted stored entry", ZipBuilder().entry("s.txt", "ciphertext", opts(0, 1)).stored("t", "t").finish().bytes(),
       {{"t", "t"}}, "[extract*.cpp,#]Encrypted entry skipped[s.txt]\n" + kPasswordHint + progress("t", 3, 1) + kEnd, "", 1},
      {"encrypted deflated entry",
       ZipBuilder().entry("s.txt", textData(500), opts(8, 1)).stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]Encrypted entry skipped[s.txt]\n" + kPasswordHint + progress("t", 3, 1) + kEnd, "", 1},
      {"name left empty by confinement", ZipBuilder().deflated("../", "xyz").stored("t", "t").finish().bytes(),
       {{"t", "t"}}, "[extract*.cpp,#]Entry without a usable name skipped\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"a file's name that confinement makes a directory's",
       ZipBuilder().stored("x/..", "data").stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]File name names a directory, not extracted[x/]\n" + progress("t", 3, 1) + kEnd, "", 1},
      {"a compression method the tool does not decode",
       ZipBuilder().entry("x.ppmd", "", [] {
         EntryOpts o = opts(98);
         o.stored = randomData(300);
         return o;
       }()).stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]Compression method 98 not supported, not extracted[x.ppmd]\n" + progress("t", 3, 1) + kEnd, "",
       1},
      {"a streamed entry of a method the tool does not decode is read past by its descriptor",
       ZipBuilder().entry("x.ppmd", randomData(300), [] {
         // With no decoder to tell where the data ends, the walk has only the descriptor behind
         // the data to find the next entry by.
         EntryOpts o = streamedOpts(98);
         o.stored = randomData(300, 7);
         return o;
       }()).stored("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]Compression method 98 not supported, not extracted[x.ppmd]\n" + progress("t", 3, 1) + kEnd, "",
       1},
      {"a method number outside the format's list, on a directory",
       ZipBuilder().entry("d/", "", opts(0x4108)).stored("d/t", "t").finish().bytes(), {{"d/", ""}, {"d/t", "t"}},
       "[extract*.cpp,#]Compression method 16648 not supported, not extracted[d/]\n" + progress("d/t", 3, 1) + kEnd,
       "", 1},
      {"ZIP64 sizes end the walk",
       ZipBuilder().stored("t", "t").entry("big.bin", "0123", zip64).stored("u", "u").finish().bytes(), {{"t", "t"}},
       progress("t", 3, 1) + "[extract*.cpp,#]ZIP64 sizes not supported[big.bin]\n" + kRecoverHint, "", 1},
      endsEarly({"directory entry cut in its data", ZipBuilder().entry("d/", "", cutDir).bytes(), {{"d/", ""}},
                 "[extract*.cpp:#]lack of data[6/12]\n"}),
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(Entries, CutShort) {
  // 31 is the 30-byte fixed local header plus the one-letter name, so the number added to it is
  // the data left: 5 gives 7 of 12, 20 gives 22. The empty trees mean that no partial file may
  // remain under the entry's name.
  const Case cases[] = {
      endsEarly({"archive cut 5 bytes into a 10-byte stored entry",
                 ZipBuilder().stored("a", "0123456789").bytes().substr(0, 31 + 5), {},
                 "[extract*.cpp:#]lack of data[7/12]\n[extract*.cpp,#]Entry cut short[a]\n"}),
      endsEarly({"archive cut inside deflated data", ZipBuilder().deflated("a", textData(4000)).bytes().substr(0, 31 + 20),
                 {},
                 "[extract*.cpp:#]lack of data[22/" + std::to_string(deflateRaw(textData(4000)).size() + 2) +
                     "]\n[extract*.cpp,#]Entry cut short[a]\n"}),
  };
  for (const Case& c : cases) expectCase(c);
}

// Wrong sizes and broken data: inflate reports the damage, and where the chunk holds the
// next local header the walk goes on there.
TEST(Entries, DamageAndResynchronisation) {
  std::string text = textData(3000);
  std::string next = ZipBuilder().stored("b.txt", "bravo").bytes();
  // Only the header's size is raised; the data stays as it is. The 30 surplus bytes are therefore
  // the start of b.txt's local header, which the walk must recognise inside a chunk it has already
  // taken for a.txt.
  EntryOpts tooLarge = opts(8);
  tooLarge.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 30);
  EntryOpts broken = opts(8);
  // The low three bits of 0xFF read as a last block of type 3, which deflate reserves, so inflate
  // fails before giving any output and a.txt is not expected in the tree.
  broken.stored = std::string(40, '\xff');
  EntryOpts brokenCoveringNext = broken;
  // The chunk swallows the whole next entry: 40 broken bytes, then 30 of header, 5 of name and 5
  // of data. `next` serves only for this length.
  brokenCoveringNext.compSize = static_cast<uint32_t>(40 + next.size());
  const std::string brokenMsg = "inflate: [-3]invalid block type\n";
  // "incorrect data check" comes after the last block, when the output is already complete, so
  // a.txt is kept; "invalid block type" leaves nothing to keep. Resuming depends on the chunk
  // alone: with the size left at 40, b.txt's header starts just behind it and is not looked for.
  const Case cases[] = {
      {"compressed size too large: the entry is kept, the walk resumes at the next header",
       ZipBuilder().entry("a.txt", text, tooLarge).stored("b.txt", "bravo").finish().bytes(),
       {{"a.txt", text}, {"b.txt", "bravo"}},
       "inflate: [-3]incorrect data check\n[extract*.cpp,#]File Broken!!![a.txt]\n" + progress("b.txt", 7, 5) + kEnd, "",
       1},
      {"compressed size too large, the central directory next: the walk ends and says so",
       ZipBuilder().stored("t", "t").entry("a.txt", text, [&] {
         EntryOpts o = opts(8);
         // The 20 surplus bytes fall in the central directory, whose signature differs from a
         // local header's, so there is nothing to resume at.
         o.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 20);
         return o;
       }()).finish().bytes(),
       {{"t", "t"}, {"a.txt", text}}, progress("t", 3, 1) + "inflate: [-3]incorrect data check\n[extract*.cpp,#]Damaged data, the walk ends here[a.txt]\n" + kRecoverHint, "",
       1},
      {"broken data with the next header in its chunk",
       ZipBuilder().entry("a.txt", "", brokenCoveringNext).stored("b.txt", "bravo").finish().bytes(),
       {{"b.txt", "bravo"}}, brokenMsg + "[extract*.cpp,#]File Broken!!![a.txt]\n" + progress("b.txt", 7, 5) + kEnd, "",
       1},
      {"broken data and no header in its chunk end the walk",
       ZipBuilder().stored("t", "t").entry("a.txt", "", broken).stored("b.txt", "bravo").finish().bytes(),
       {{"t", "t"}}, progress("t", 3, 1) + brokenMsg + "[extract*.cpp,#]Damaged data, the walk ends here[a.txt]\n" + kRecoverHint, "",
       1},
      {"a signature in the chunk's last 4 bytes is found",
       ZipBuilder().entry("a.txt", "", [&] {
         EntryOpts o = broken;
         // The chunk ends exactly on the signature's fourth byte. A search stopping one position
         // early would miss it, and the rest of the header has to be read from beyond the chunk.
         o.compSize = 40 + 4;
         return o;
       }()).stored("b.txt", "bravo").finish().bytes(),
       {{"b.txt", "bravo"}}, brokenMsg + "[extract*.cpp,#]File Broken!!![a.txt]\n" + progress("b.txt", 7, 5) + kEnd, "",
       1},
  };
  for (const Case& c : cases) expectCase(c);
}

// A pipe cannot seek back, so a header found inside a chunk already read has to be resumed from
// the bytes in hand. Status, messages and files must equal those of the run on a file.
TEST(Entries, DamageIsHandledTheSameOnAPipe) {
  std::string text = textData(3000);
  EntryOpts tooLarge = opts(8);
  tooLarge.compSize = static_cast<uint32_t>(deflateRaw(text).size() + 30);
  std::string archive = ZipBuilder().entry("a.txt", text, tooLarge).stored("b.txt", "bravo").finish().bytes();
  Outcome onFile = runOn(archive);
  Scratch s;
  RunResult r = runZipsieve(s / "x", {"d", "/dev/stdin"}, archiveFile(s, archive), true);
  EXPECT_EQ(r.status, onFile.run.status);
  // `runOn` has already masked its messages, so only this side needs it before the two compare.
  EXPECT_EQ(maskLines(r.err), onFile.run.err);
  EXPECT_EQ(readTree(s / "x"), onFile.files);
}

// Failing to open the output is not treated like a damaged entry: the run stops there, and `e`,
// though sound, is never extracted. The progress line for `d` comes before the failure.
TEST(Entries, AFileWhereADirectoryStands) {
  Outcome o = runOn(ZipBuilder().dir("d/").stored("d", "x").stored("e", "e").finish().bytes());
  EXPECT_EQ(o.run.err, progress("d", 3, 1) +
                           "[extract*.cpp,#]Can't open [d]\n[extract*.cpp,#]Cannot create the file: Is a directory[d]\n"
                           "[extract*.cpp,#]]Write error\n");
  EXPECT_EQ(o.files, (Tree{{"d/", ""}}));
  EXPECT_EQ(o.run.status, 1);
}

}  // namespace
}  // namespace zt
