// The archive walk: record by record, the records without entry data read past, and how
// each way of ending shows.
#include "e2e.h"

namespace zt {
namespace {

// Feeds small archives built in memory to the program and states, as rows of Case, the files,
// messages and exit status each should give. The tables go row by row through expectCase, while
// the long-name test compares an Outcome directly. Rows wrapped in endsEarly hold bytes that run
// out before a whole end record. The find-error prefix is completed in each row by the signature
// in hex.
const std::string kFindError = "[zuroz.cpp,#]Find error data!!!";

std::string typicalArchive() {
  return ZipBuilder().dir("d/").stored("d/a.txt", "0123456789").deflated("d/b.txt", textData(3000)).finish().bytes();
}

TEST(Walk, TypicalRun) {
  // Of the three entries, only the stored one adds a message of its own before kEnd; its last
  // number, 10, is the length of "0123456789".
  expectCase({"directory, stored and deflated entries, central directory, end record",
              typicalArchive(),
              {{"d/", ""}, {"d/a.txt", "0123456789"}, {"d/b.txt", textData(3000)}},
              "[extract*.cpp,#]Writing Uncompressed data [d/a.txt,12,10]\n" + kEnd});
}

TEST(Walk, EndsAndStrayRecords) {
  // Has no central directory or end record, so a row can append any record to it, and one.size()
  // is the offset where that record starts.
  std::string one = ZipBuilder().deflated("a.txt", "alpha").bytes();
  Tree a = {{"a.txt", "alpha"}};
  EntryOpts described;
  described.descriptor = true;
  // Differs in the descriptor's two sizes, 8 bytes each instead of 4. The record is 8 bytes
  // longer, so reading it in the wrong form would miss the start of b.txt.
  EntryOpts described64 = described;
  described64.descriptorZip64 = true;
  described64.extra = zip64Extra();
  // A find-error message shows four bytes read as a little-endian number: "junk" is 6a 75 6e 6b,
  // hence 6b6e756a. Cuts follow the record layouts: 15 bytes of an end record are 4 of signature
  // and 11 of fixed part, hence size[11]; 22 + 50 keeps the fixed part and half of the comment; 46
  // + 2 keeps a central header's fixed part and two bytes of "a.txt".
  const Case cases[] = {
      endsEarly({"empty file", "", {}, kEnd}),
      endsEarly({"one byte", "P", {}, "[zuroz.cpp:#]less data size[1]\n"}),
      endsEarly({"three bytes", "PK\x03", {}, "[zuroz.cpp:#]less data size[3]\n"}),
      endsEarly({"executable stub in front", std::string("MZ\x90\x00", 4) + one, a,
                 "[zuroz.cpp,#]Skipped 4 bytes before the first local header\n" + kEnd}),
      {"descriptor record after an entry that gave its sizes",
       ZipBuilder().entry("a.txt", "alpha", described).deflated("b.txt", "beta").finish().bytes(),
       {{"a.txt", "alpha"}, {"b.txt", "beta"}},
       kEnd},
      {"zip64 descriptor record after an entry that gave its sizes",
       ZipBuilder().entry("a.txt", "alpha", described64).deflated("b.txt", "beta").finish().bytes(),
       {{"a.txt", "alpha"}, {"b.txt", "beta"}},
       kEnd},
      {"archive extra data record", one + le32(0x08064b50) + std::string(20, '\0'), a, kFindError + "[08064b50]\n" + kRecoverHint,
       "", 1},
      {"only an end record", ZipBuilder().endRecord().bytes(), {}, kEnd},
      {"end record with the largest comment",
       ZipBuilder().deflated("a.txt", "alpha").centralDirectory().endRecord(std::string(65535, 'c')).bytes(),
       a, kEnd},
      endsEarly({"comment cut short", ZipBuilder().endRecord(std::string(100, 'c')).bytes().substr(0, 22 + 50), {},
                 "file name - no data[records.cpp:#]\n"}),
      endsEarly({"end record cut in its fixed part", ZipBuilder().endRecord().bytes().substr(0, 15), {},
                 "[records.cpp:#]less data size[11]\n"}),
      {"bytes after the end record do not count", ZipBuilder().endRecord().bytes() + "junk", {},
       kFindError + "[6b6e756a]\n"},
      {"two bytes after the end record", ZipBuilder().endRecord().bytes() + "PK", {},
       "[zuroz.cpp:#]less data size[2]\n"},
      {"digital signature without data", ZipBuilder().digitalSignature("").endRecord().bytes(), {}, kEnd},
      endsEarly({"digital signature with data", one + ZipBuilder().digitalSignature("sig!").bytes(), a, kEnd}),
      {"a record after the end record counts again",
       ZipBuilder().endRecord().bytes() + ZipBuilder().deflated("a.txt", "alpha").bytes(), a,
       kEnd + earlyEnd(22 + one.size()) + kNoMetadata, "", 1},
      {"zip64 end record and locator",
       ZipBuilder().deflated("a.txt", "alpha").centralDirectory().zip64EndRecord().zip64Locator().endRecord().bytes(),
       a, kEnd},
      {"central header with name, extra field and comment",
       ZipBuilder().deflated("a.txt", "alpha").centralDirectory("a comment").endRecord().bytes(), a, kEnd},
      {"central header without a name is damage, read past",
       one + le32(0x02014b50) + std::string(42, '\0') + ZipBuilder().endRecord().bytes(), a,
       "[records.cpp,#]Central directory header without a name, at offset " + std::to_string(one.size()) + "\n" + kEnd,
       "", 1},
      {"central header cut in its name (its fixed part, with the metadata, was read)",
       ZipBuilder().deflated("a.txt", "alpha").centralDirectory().bytes().substr(0, one.size() + 46 + 2), a,
       "file name - no data[records.cpp:#]\n" + earlyEnd(one.size() + 46 + 2), "", 1},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(Walk, LocalHeaderCutShort) {
  std::string whole = ZipBuilder().stored("name.txt", "data").bytes();
  EntryOpts withExtra;
  withExtra.method = 0;
  withExtra.extra = std::string(10, 'e');
  std::string extra = ZipBuilder().entry("n", "data", withExtra).bytes();
  // Each cut lands in a different part of the header: 14 is the signature plus 10 bytes, 30 + 3
  // the fixed part and 3 of the 8 name bytes, 30 + 1 + 4 the one-byte name and 4 of the 10 extra
  // bytes.
  const Case cases[] = {
      endsEarly({"ten bytes after the signature", whole.substr(0, 14), {}, "[records.cpp:#]less data size[10]\n"}),
      endsEarly({"name cut", whole.substr(0, 30 + 3), {}, "file name - no data[records.cpp:#]\n"}),
      endsEarly({"extra field cut", extra.substr(0, 30 + 1 + 4), {}, "extra data - no data[records.cpp:#]\n"}),
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(Walk, NamesOfEveryLengthAreRead) {
  // With its slash the name has 40001 bytes, which still fits the header's 16-bit length field.
  std::string longName = std::string(40000, 'n');
  Outcome o = runOn(ZipBuilder().dir(longName + "/").stored("z", "zz").finish().bytes());
  // Too long a directory name for the file system: named, and the walk goes on.
  EXPECT_EQ(o.run.err, "[extract*.cpp,#]Cannot make the directory: File name too long[" + longName + "/]\n" +
                           "[extract*.cpp,#]Writing Uncompressed data [z,4,2]\n" + kEnd);
  EXPECT_EQ(o.files, (Tree{{"z", "zz"}}));
  EXPECT_EQ(o.run.status, 1);
}

}  // namespace
}  // namespace zt
