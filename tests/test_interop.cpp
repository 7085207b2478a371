// Archives written by other tools, extracted byte-exact in extraction and in recovery: every
// entry, nothing else, and a status that says so.
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "e2e.h"

namespace zt {
namespace {

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

int shell(const fs::path& cwd, const std::string& cmd) {
  return std::system(("cd '" + cwd.string() + "' && " + cmd).c_str());
}

// A small tree of the kinds of files archives hold: text, binary, empty, nested.
Tree sampleTree() {
  return {{"docs/", ""},
          {"docs/readme.txt", textData(20000, 11)},
          {"docs/deep/", ""},
          {"docs/deep/blob.bin", randomData(70000, 12)},
          {"pkg/", ""},
          {"pkg/__init__.py", ""},
          {"pkg/mod.py", "print('hello')\n"},
          {"top.txt", std::string(100000, 'z')}};
}

void writeTree(const fs::path& root, const Tree& tree) {
  for (const auto& [name, data] : tree) {
    if (name.back() == '/') {
      fs::create_directories(root / name);
    } else {
      fs::create_directories((root / name).parent_path());
      writeFile(root / name, data);
    }
  }
}

// The sample tree under src/ in the scratch directory, archived by a shell command run there.
void archiveSample(const Scratch& s, const std::string& command) {
  writeTree(s / "src", sampleTree());
  ASSERT_EQ(shell(s.dir(), command), 0) << command;
}

// Extracts the scratch directory's `archive` into a fresh x/ in `mode`, from the file or
// through a pipe.
RunResult extract(const Scratch& s, const std::string& archive, bool pipe = false, const std::string& mode = "d") {
  fs::remove_all(s / "x");
  fs::create_directory(s / "x");
  std::string path = (s / archive).string();
  RunResult r = runZipsieve(s / "x", {mode, pipe ? "/dev/stdin" : path}, path, pipe);
  r.err = maskLines(r.err);
  return r;
}

// The messages without the progress lines of stored chunks.
std::string withoutProgress(const std::string& err) {
  std::istringstream lines(err);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find("]Writing Uncompressed data [") == std::string::npos) out += line + "\n";
  return out;
}

// Recovery's last line when every one of `entries` came out intact and nothing was skipped.
std::string allIntact(size_t entries) {
  return "[zuroz.cpp,#]Recovered: " + std::to_string(entries) + " entries intact, 0 damaged, 0 bytes skipped\n";
}

// Recovery of a sound archive, from the file and through a pipe: status 0, exactly `want`
// (every entry of the archive, as files and directories), and nothing said but the progress
// lines and a summary that counts every entry intact.
void expectRecovered(const Scratch& s, const std::string& archive, const Tree& want) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "recovery through a pipe" : "recovery from a file");
    RunResult r = extract(s, archive, pipe, "r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutProgress(r.err), allIntact(want.size()));
    EXPECT_EQ(readTree(s / "x"), want);
  }
}

// Python's zipfile, writing to a seekable file or (unseekable) through a file object that
// can only write: then every entry's sizes follow its data.
std::string pythonWriter(bool seekable) {
  return std::string("import os, zipfile\n") +
         "class Unseekable:\n"
         "    def __init__(self, f): self.f = f\n"
         "    def write(self, b): return self.f.write(b)\n"
         "    def flush(self): self.f.flush()\n"
         "with open('a.zip', 'wb') as f, zipfile.ZipFile(" +
         (seekable ? "f" : "Unseekable(f)") +
         ", 'w') as z:\n"
         "    for root, dirs, files in sorted(os.walk('src')):\n"
         "        rel = os.path.relpath(root, 'src')\n"
         "        if rel != '.':\n"
         "            z.writestr(zipfile.ZipInfo(rel + '/'), b'', compress_type=zipfile.ZIP_DEFLATED)\n"
         "        for name in sorted(files):\n"
         "            path = os.path.join(root, name)\n"
         "            kind = zipfile.ZIP_STORED if name.endswith('.bin') else zipfile.ZIP_DEFLATED\n"
         "            z.write(path, os.path.relpath(path, 'src'), compress_type=kind)\n";
}

TEST(Interop, InfoZipZip) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  archiveSample(s, "cd src && zip -q -r -X ../a.zip .");
  RunResult r = extract(s, "a.zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), sampleTree());
  expectRecovered(s, "a.zip", sampleTree());
}

// Directories written as members of their own, the deflated ones as the 2-byte empty deflate
// stream.
TEST(Interop, PythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  writeFile(s / "make.py", pythonWriter(true));
  archiveSample(s, "python3 make.py");
  RunResult r = extract(s, "a.zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), sampleTree());
  EXPECT_EQ(r.err, "[extract*.cpp,#]Writing Uncompressed data [docs/deep/blob.bin,70002,70000]\n" + kEnd);
  expectRecovered(s, "a.zip", sampleTree());
}

// Streaming writers put the sizes in a descriptor after the data.
TEST(Interop, InfoZipZipToAPipe) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  archiveSample(s, "cd src && zip -q -r - . | cat > ../a.zip");
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    RunResult r = extract(s, "a.zip", pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[extract*.cpp,#]Writing Uncompressed data [pkg/__init__.py,0,0]\n" + kEnd);
    EXPECT_EQ(readTree(s / "x"), sampleTree());
  }
  expectRecovered(s, "a.zip", sampleTree());
}

// The sample tree with what a source tree also holds: a symbolic link and, in a subdirectory,
// a ZIP archive of its own, which Info-ZIP zip stores (method 0) for its suffix.
const std::string kInnerZip =
    ZipBuilder().deflated("inner/notes.txt", textData(3000, 13)).stored("inner/blob.bin", randomData(5000, 14)).finish().bytes();

void writeTreeWithLinkAndArchive(const Scratch& s) {
  writeTree(s / "src", sampleTree());
  writeFile(s / "src" / "docs" / "inner.zip", kInnerZip);
  fs::create_symlink("readme.txt", s / "src" / "docs" / "link");
}

// What comes out of that tree: the nested archive as a file like any other, and the link as
// a link again where the writer kept it (-y; the central directory says what it is), or a
// file of the target's bytes where the writer followed it.
Tree treeWithLinkAndArchive(bool linkKept) {
  Tree t = sampleTree();
  t["docs/inner.zip"] = kInnerZip;
  t["docs/link"] = linkKept ? "->readme.txt" : t["docs/readme.txt"];
  return t;
}

// Extraction and recovery, from the file and through a pipe, all take the archive whole.
void expectWholeEverywhere(const Scratch& s, const Tree& want) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "extraction through a pipe" : "extraction from a file");
    RunResult r = extract(s, "a.zip", pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutProgress(r.err), kEnd);
    EXPECT_EQ(readTree(s / "x"), want);
  }
  expectRecovered(s, "a.zip", want);
}

// Written to a pipe, zip sets flag bit 3 on the stored archive but gives its sizes in the
// local header, with CRC-32 0 there and the real one in the descriptor after the data. In
// every row the local headers inside the nested archive's data must not be taken for the
// outer archive's.
TEST(Interop, InfoZipZipOfATreeWithALinkAndANestedArchive) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  struct Row {
    std::string name;
    std::string command;
    bool linkKept;
  };
  const Row rows[] = {
      {"to a pipe, the link followed", "cd src && zip -qr - . | cat > ../a.zip", false},
      {"to a file, the link kept", "cd src && zip -qry ../a.zip .", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch s;
    writeTreeWithLinkAndArchive(s);
    ASSERT_EQ(shell(s.dir(), row.command), 0) << row.command;
    expectWholeEverywhere(s, treeWithLinkAndArchive(row.linkKept));
  }
}

// zip 3.0 stores a kept link (-y) and will not store an entry of unknown size on a pipe: it
// refuses the run. Where a zip writes it, the archive must come out whole.
TEST(Interop, InfoZipZipToAPipeKeepingALink) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  writeTreeWithLinkAndArchive(s);
  ASSERT_EQ(shell(s.dir(), "cd src && { zip -qry - . 2>../zip.err; echo $? > ../zip.status; } | cat > ../a.zip"), 0);
  if (readFile(s / "zip.status") != "0\n") GTEST_SKIP() << "this zip refuses a kept link on a pipe: " << readFile(s / "zip.err");
  expectWholeEverywhere(s, treeWithLinkAndArchive(true));
}

TEST(Interop, PythonZipfileToAnUnseekableFile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  writeFile(s / "make.py", pythonWriter(false));
  archiveSample(s, "python3 make.py");
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    RunResult r = extract(s, "a.zip", pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readTree(s / "x"), sampleTree());
  }
  expectRecovered(s, "a.zip", sampleTree());
}

TEST(Interop, JarTool) {
  if (!have("jar")) GTEST_SKIP() << "no jar tool";
  Scratch s;
  archiveSample(s, "jar cf a.jar -C src . 2>/dev/null");
  RunResult r = extract(s, "a.jar");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kEnd);
  Tree got = readTree(s / "x");
  ASSERT_TRUE(got.count("META-INF/MANIFEST.MF"));
  Tree want = sampleTree();
  want["META-INF/"] = "";
  want["META-INF/MANIFEST.MF"] = got["META-INF/MANIFEST.MF"];
  EXPECT_EQ(got, want);
  expectRecovered(s, "a.jar", want);
}

}  // namespace
}  // namespace zt

namespace zt {
namespace {

// Every path below `dir` with what a user sees of it: its kind, permission bits, whole-second
// modification time (not for links, which neither tool dates) and content or link target.
std::map<std::string, std::string> metadataTree(const fs::path& dir) {
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    char line[64];
    snprintf(line, sizeof line, "%o %lld ", st.st_mode & 0177777,
             S_ISLNK(st.st_mode) ? 0LL : static_cast<long long>(st.st_mtime));
    std::string what = S_ISLNK(st.st_mode) ? fs::read_symlink(it->path()).string()
                       : S_ISREG(st.st_mode) ? readFile(it->path())
                                             : "";
    t[it->path().lexically_relative(dir).string()] = line + what;
  }
  return t;
}

// The tree as archived: archives of one tree (modes 0600, 0644, 0755, a relative link, set
// times) written by zip, 7-Zip, bsdtar and Python, extracted by unzip and by zipsieve, give
// the same names, kinds, permission bits, times, contents and link targets.
TEST(Interop, TheTreeAsUnzipLeavesIt) {
  if (!have("unzip")) GTEST_SKIP() << "no unzip";
  Scratch s;
  const fs::path src = s / "src";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "docs" / "deep");
  writeFile(src / "docs" / "a.txt", textData(5000, 120));
  writeFile(src / "bin" / "run", "#!/bin/sh\necho hi\n");
  writeFile(src / "docs" / "deep" / "secret", "s");
  fs::permissions(src / "bin" / "run", fs::perms(0755));
  fs::permissions(src / "docs" / "deep" / "secret", fs::perms(0600));
  fs::create_symlink("../docs/a.txt", src / "bin" / "link");
  ASSERT_EQ(shell(src, "touch -d '2020-05-06 07:08:09' docs/a.txt bin/run docs/deep/secret && "
                       "touch -d '2018-02-03 04:05:06' docs/deep docs bin"),
            0);
  struct Writer {
    std::string name, tool, command;
  };
  const Writer writers[] = {
      {"Info-ZIP zip", "zip", "cd src && zip -qry ../a.zip ."},
      {"7-Zip", "7zz", "cd src && 7zz a -tzip -snl ../a.zip . >/dev/null"},
      {"bsdtar", "bsdtar", "cd src && bsdtar --format zip -cf ../a.zip bin docs"},
      {"Python", "python3",
       "python3 -c \"import zipfile, os\nwith zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  for r, d, f in os.walk('src'):\n    for x in sorted(d + f):\n      p = os.path.join(r, x)\n"
       "      if not os.path.islink(p): z.write(p, os.path.relpath(p, 'src'))\""},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    if (!have(w.tool)) continue;
    fs::remove(s / "a.zip");
    ASSERT_EQ(shell(s.dir(), w.command), 0) << w.command;
    fs::remove_all(s / "u");
    fs::create_directory(s / "u");
    ASSERT_EQ(shell(s / "u", "unzip -q ../a.zip"), 0);
    fs::remove_all(s / "x");
    fs::create_directory(s / "x");
    RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metadataTree(s / "x"), metadataTree(s / "u"));
  }
}

}  // namespace
}  // namespace zt
