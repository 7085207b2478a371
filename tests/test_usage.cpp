// Everyday use: archives behind a program, what the walk says when it stops early, names
// that match nothing, and the answers for a file that is no archive at all.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "e2e.h"

namespace zt {
namespace {

const std::string kManifest = "Manifest-Version: 1.0\nMain-Class: a.B\n";

// A jar as its tool writes it: the manifest first, then the classes.
std::string jar() {
  return ZipBuilder()
      .deflated("META-INF/MANIFEST.MF", kManifest)
      .deflated("a/B.class", textData(3000, 3))
      .deflated("a/C.class", textData(2000, 4))
      .finish()
      .bytes();
}
const Tree kJarTree = {{"META-INF/", ""},
                       {"META-INF/MANIFEST.MF", kManifest},
                       {"a/", ""},
                       {"a/B.class", textData(3000, 3)},
                       {"a/C.class", textData(2000, 4)}};

std::string skippedFront(size_t n) {
  return "[zuroz.cpp,#]Skipped " + std::to_string(n) + " bytes before the first local header\n";
}
std::string summary(const std::string& mode, const std::string& counts) {
  return "[zuroz.cpp,#]" + std::string(mode == "r" ? "Recovered: " : "Tested: ") + counts + "\n";
}

// Runs `args` ("@" is the archive's path, or "-" through a pipe) in a fresh scratch directory.
Outcome runArgs(const std::string& archive, std::vector<std::string> args, bool pipe = false) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  for (auto& a : args)
    if (a == "@") a = pipe ? "-" : path;
  Outcome o;
  o.run = runZipsieve(s / "x", args, pipe ? path : "/dev/null", pipe);
  o.run.err = maskLines(o.run.err);
  o.files = readTree(s / "x");
  return o;
}

TEST(Usage, ArchiveBehindAProgram) {
  const std::string launcher = "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n";
  const std::string stub = "MZ" + randomData(4094, 21);
  // "PK" pairs that begin no record: a local header signature with a method no writer uses,
  // and a central header signature amid noise.
  const std::string falsePk = "MZ" + randomData(1000, 22) + "PK\x03\x04" + std::string(26, '\xff') +
                              randomData(500, 23) + "PK\x01\x02" + randomData(300, 24) + "PK";
  struct P {
    std::string name;
    std::string prefix;
  } prefixes[] = {{"a launcher script", launcher}, {"a stub of 4 KiB", stub}, {"a stub with false PK pairs", falsePk}};
  ASSERT_EQ(launcher.size(), 35u);
  for (const P& p : prefixes) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(p.name + (pipe ? ", through a pipe" : ""));
      const std::string archive = p.prefix + jar();
      Outcome d = runArgs(archive, {"d", "@"}, pipe);
      EXPECT_EQ(d.run.status, 0);
      EXPECT_EQ(d.run.err, skippedFront(p.prefix.size()) + kEnd);
      EXPECT_EQ(d.files, kJarTree);
      for (const std::string mode : {"r", "t"}) {
        Outcome r = runArgs(archive, {mode, "@"}, pipe);
        EXPECT_EQ(r.run.status, 0) << mode;
        EXPECT_EQ(r.run.err,
                  skippedFront(p.prefix.size()) + summary(mode, "3 entries intact, 0 damaged, 0 bytes skipped"));
        EXPECT_EQ(r.files, mode == "r" ? kJarTree : Tree{});
      }
      Outcome h = runArgs(archive, {"h", "@"}, pipe);
      EXPECT_EQ(h.run.status, 0);
      EXPECT_EQ(h.run.err, skippedFront(p.prefix.size()));
      EXPECT_EQ(h.files, (Tree{{"META-INF/", ""}, {"META-INF/MANIFEST.MF", kManifest}}));
    }
  }
}

// The central directory's offsets of an archive behind a program count from the archive's
// start (a launcher put in front of a jar) or from the file's (a self-extractor's writer moves
// them): the permissions it gives reach the files either way.
TEST(Usage, PermissionsBehindAProgram) {
  const std::string launcher = "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n";
  EntryOpts script = opts(8);
  script.externalAttrs = 0100750u << 16;
  auto build = [&](ZipBuilder z) { return z.entry("run.sh", "echo hi\n", script).deflated("x", "x").finish().bytes(); };
  const struct {
    std::string name;
    std::string archive;
  } cases[] = {{"offsets from the archive's start", launcher + build(ZipBuilder())},
               {"offsets from the file's start", build(ZipBuilder().raw(launcher))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string path = archiveFile(s, c.archive);
    RunResult r = runZipsieve(s / "x", {"d", path});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((s / "x" / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

// The bytes passed over in front are a program only when the central directory names no
// entry the walk did not meet: a first local header whose signature is damaged is lost data.
TEST(Usage, DamagedFirstHeaderIsNotAProgram) {
  std::string archive = jar();
  archive.replace(0, 4, "XXXX");
  const size_t second = ZipBuilder().deflated("META-INF/MANIFEST.MF", kManifest).size();
  const std::string lost = "[zuroz.cpp,#]The central directory names 3 entries, the walk met 2: the bytes "
                           "skipped before the first local header held entries\n";
  Tree rest = {{"a/", ""}, {"a/B.class", textData(3000, 3)}, {"a/C.class", textData(2000, 4)}};
  Outcome d = runArgs(archive, {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, skippedFront(second) + kEnd + lost);
  EXPECT_EQ(d.files, rest);
  Outcome r = runArgs(archive, {"r", "@"});
  EXPECT_EQ(r.run.status, 1);
  EXPECT_EQ(r.run.err, skippedFront(second) + lost +
                           summary("r", "2 entries intact, 0 damaged, " + std::to_string(second) + " bytes skipped"));
  EXPECT_EQ(r.files, rest);
}

TEST(Usage, FileThatIsNoArchive) {
  const std::string text = "Just some text, and no local header in it: PK is not one.\n";
  const std::string notZip = "[zuroz.cpp,#]No local header anywhere in the file: it is not a ZIP archive\n";
  Outcome d = runArgs(text, {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, "[zuroz.cpp,#]Find error data!!![7473754a]\n" + notZip);
  EXPECT_EQ(d.files, Tree{});
  Outcome h = runArgs(text, {"h", "@"});
  EXPECT_EQ(h.run.status, 1);
  EXPECT_EQ(h.run.out, "Find NON local data signature\n");
  EXPECT_EQ(h.run.err, notZip);
  Outcome t = runArgs(text, {"t", "@"}, true);
  EXPECT_EQ(t.run.status, 1);
  EXPECT_EQ(t.run.err, "[zuroz.cpp,#]Skipped " + std::to_string(text.size()) + " bytes at offset 0\n" + notZip +
                           earlyEnd(text.size()) +
                           summary("t", "0 entries intact, 0 damaged, " + std::to_string(text.size()) + " bytes skipped"));
}

// Where extraction stops on damage with archive left after it, it says that recovery reads on,
// and recovery does.
TEST(Usage, WalkEndingOnDamageSaysRecoveryReadsOn) {
  ZipBuilder z;
  z.deflated("a.txt", "alpha").raw("JUNK").deflated("b.txt", "bravo").finish();
  const std::string junk = "[zuroz.cpp,#]Find error data!!![4b4e554a]\n";
  Outcome d = runArgs(z.bytes(), {"d", "@"});
  EXPECT_EQ(d.run.status, 1);
  EXPECT_EQ(d.run.err, junk + kRecoverHint);
  EXPECT_EQ(d.files, (Tree{{"a.txt", "alpha"}}));
  Outcome quiet = runArgs(z.bytes(), {"d", "@", "-q"});
  EXPECT_EQ(quiet.run.err, junk);
  Outcome r = runArgs(z.bytes(), {"r", "@"});
  EXPECT_EQ(r.files, (Tree{{"a.txt", "alpha"}, {"b.txt", "bravo"}}));
  // Bytes after the end record are not the archive's, and a cut leaves nothing to read on.
  std::string after = runArgs(jar() + "trailing bytes", {"d", "@"}).run.err;
  EXPECT_EQ(after.find("'zipsieve r'"), std::string::npos) << after;
  std::string cut = runArgs(jar().substr(0, 100), {"d", "@"}).run.err;
  EXPECT_EQ(cut.find("'zipsieve r'"), std::string::npos) << cut;
}

// Names after the archive (p, l, t) and include patterns (every mode): each one that matches
// no entry is named and fails the run; l and t create nothing, whatever follows the archive.
TEST(Usage, NamesThatMatchNothing) {
  const std::string archive =
      ZipBuilder().deflated("META-INF/MANIFEST.MF", kManifest).deflated("a.txt", "alpha").finish().bytes();
  auto none = [](const std::string& p) { return "[zuroz.cpp,#]No entry matches " + p + "\n"; };
  struct C {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    Tree files;
    int status;
    std::string out = "";
  } cases[] = {
      {"p: a name no entry has", {"p", "@", "missing.txt"}, kEnd + none("missing.txt"), {}, 1},
      {"p: one name found, one not", {"p", "@", "missing.txt", "a.txt"}, kEnd + none("missing.txt"), {}, 1, "alpha"},
      {"d: an include pattern that matches nothing", {"d", "@", "--include=*.md"}, kEnd + none("*.md"), {}, 1},
      {"d: only the pattern that matched nothing is named", {"--include=*.md", "d", "@", "--include", "*.txt"},
       kEnd + none("*.md"), {{"a.txt", "alpha"}}, 1},
      {"d: a name matched and excluded was found", {"d", "@", "--include=a.txt", "--exclude=a*"}, kEnd, {}, 0},
      {"t: a name no entry has, nothing made for it", {"t", "@", "x"},
       none("x") + summary("t", "0 entries intact, 0 damaged, 0 bytes skipped"), {}, 1},
      {"t: a pattern that matches", {"t", "@", "META-INF/*"},
       summary("t", "1 entries intact, 0 damaged, 0 bytes skipped"), {}, 0},
      {"l: a pattern that matches nothing, nothing made for it", {"l", "@", "META-INF"}, kEnd + none("META-INF"), {},
       1, ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runArgs(archive, c.args);
    EXPECT_EQ(o.run.status, c.status);
    EXPECT_EQ(o.run.err, c.err);
    EXPECT_EQ(o.files, c.files);
    if (c.args[0] == "p") {
      EXPECT_EQ(o.run.out, c.out);
    }
  }
  // l lists what the pattern matches and makes no directory of it.
  Outcome l = runArgs(archive, {"l", "@", "META-INF/*"});
  EXPECT_EQ(l.run.status, 0);
  EXPECT_EQ(l.files, Tree{});
  EXPECT_NE(l.run.out.find("META-INF/MANIFEST.MF"), std::string::npos) << l.run.out;
  EXPECT_EQ(l.run.out.find("a.txt"), std::string::npos) << l.run.out;
  EXPECT_NE(l.run.out.find("1 entry\n"), std::string::npos) << l.run.out;
  Outcome nothing = runArgs(archive, {"l", "@", "META-INF"});
  EXPECT_NE(nothing.run.out.find("0 entries\n"), std::string::npos) << nothing.run.out;
}

// A run whose archive arrives slowly on standard input (a download in progress), with its
// standard error on a terminal (`tty`) or in a file: what standard error received.
std::string runFedSlowly(const std::string& archive, const std::vector<std::string>& args, bool tty) {
  Scratch s;
  fs::create_directory(s / "x");
  std::vector<std::string> command = zipsieveCommand(args);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = (s / "err.txt").string();
  int feed[2];
  if (pipe(feed) != 0) throw std::runtime_error("pipe");
  int master = -1;
  pid_t pid = tty ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = fcntl(open("/dev/null", O_RDWR), F_DUPFD, 10);
    int err = tty ? 2 : fcntl(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), F_DUPFD, 10);
    if (null < 0 || err < 0 || chdir((s / "x").c_str()) != 0) _exit(121);
    dup2(feed[0], 0);
    dup2(null, 1);
    dup2(err, 2);
    close(feed[0]);
    close(feed[1]);
    execvp(argv[0], argv.data());
    _exit(122);
  }
  close(feed[0]);
  signal(SIGPIPE, SIG_IGN);
  std::string screen;
  size_t sent = 0;
  const size_t piece = archive.size() / 24 + 1;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A piece every 60 ms: about a second and a half in all.
    if (feed[1] >= 0 && std::chrono::steady_clock::now() >= next) {
      size_t n = std::min(piece, archive.size() - sent);
      if (n > 0 && write(feed[1], archive.data() + sent, n) != static_cast<ssize_t>(n)) n = archive.size();
      sent += n;
      next += std::chrono::milliseconds(60);
      if (sent >= archive.size()) {
        close(feed[1]);
        feed[1] = -1;
      }
    }
    if (!tty) {
      if (feed[1] < 0) break;
      usleep(5000);
      continue;
    }
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 5) < 0) break;
    if (p.revents == 0) continue;
    char b[4096];
    ssize_t n = read(master, b, sizeof b);
    if (n <= 0) break;  // EIO: the run closed the terminal
    screen.append(b, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (master >= 0) close(master);
  return tty ? screen : readFile(errPath);
}

// The terminal turns the messages' "\n" into "\r\n"; the progress line is a "\r", its text and
// "\033[K" (erase to the end of the line), and its clearing a "\r\033[K".
std::string withoutProgress(std::string screen, size_t* drawn, bool* clearedLast) {
  std::string text;
  *drawn = 0;
  *clearedLast = false;
  for (size_t i = 0; i < screen.size();) {
    if (screen.compare(i, 2, "\r\n") == 0) {
      text += '\n';
      i += 2;
    } else if (screen[i] == '\r') {
      size_t end = screen.find("\033[K", i);
      if (end == std::string::npos) return text + "<unended progress line>";
      bool clearing = end == i + 1;
      if (!clearing) ++*drawn;
      *clearedLast = clearing;
      i = end + 3;
    } else {
      text += screen[i++];
      *clearedLast = false;
    }
  }
  return text;
}

TEST(Usage, ProgressLineOnATerminalOnly) {
  // The line is drawn by the clock; a checker changes every run's pace.
  if (zipsieveWrapped()) GTEST_SKIP() << "the binary runs under a checker";
  ZipBuilder z;
  for (int i = 0; i < 12; i++) z.deflated(std::string("f").append(std::to_string(i)), randomData(40000, 60 + i));
  const std::string archive = z.finish().bytes();
  const std::string messages = maskLines(runOn(archive).run.err);
  {
    SCOPED_TRACE("on a terminal");
    std::string screen = runFedSlowly(archive, {"d", "-"}, true);
    size_t drawn = 0;
    bool clearedLast = false;
    std::string text = withoutProgress(screen, &drawn, &clearedLast);
    EXPECT_EQ(maskLines(text), messages) << screen;  // the messages as they are without it
    EXPECT_GE(drawn, 2u) << screen;                 // drawn, and drawn again
    EXPECT_NE(screen.find(" entries, "), std::string::npos) << screen;
    EXPECT_NE(screen.find("/s - f"), std::string::npos) << screen;  // and the entry the walk is in
    // Cleared at the end: nothing of it is left on the screen.
    size_t lastProgress = screen.rfind("/s - f");
    EXPECT_NE(screen.find("\r\033[K", lastProgress), std::string::npos) << "not cleared: " << screen;
    EXPECT_TRUE(clearedLast || text.back() == '\n') << screen;
  }
  {
    SCOPED_TRACE("quiet, on a terminal");
    std::string screen = runFedSlowly(archive, {"d", "-", "-q"}, true);
    EXPECT_EQ(screen.find('\r'), std::string::npos) << screen;
  }
  {
    SCOPED_TRACE("in a file");
    std::string err = runFedSlowly(archive, {"d", "-"}, false);
    EXPECT_EQ(maskLines(err), messages);
  }
}

}  // namespace
}  // namespace zt
