// harness.h - end-to-end runs of the built binary in a scratch directory, and what they
// left behind: files, messages, exit status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zt {

namespace fs = std::filesystem;

// A fresh empty directory, removed with everything in it at the end of the test.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& dir() const { return dir_; }
  fs::path operator/(const std::string& p) const { return dir_ / p; }

 private:
  fs::path dir_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs zipsieve with `args` in `cwd`; standard input from `stdinPath` (default /dev/null),
// through a pipe when `viaPipe`, so that nothing can seek in it.
RunResult runZipsieve(const fs::path& cwd, const std::vector<std::string>& args,
                      const std::string& stdinPath = "/dev/null", bool viaPipe = false);

// Every file and directory below `dir`: relative path to content; directories end in '/'
// and map to "".
std::map<std::string, std::string> readTree(const fs::path& dir);

std::string readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& data);

// Messages with their source line numbers masked: "[zuroz.cpp,123]" -> "[zuroz.cpp,#]". Which
// room of extraction prints a line is not the tests' concern: "extract.cpp" and every
// "extract_ROOM.cpp" read "extract*.cpp" ("[extract_sized.cpp,88]" -> "[extract*.cpp,#]").
std::string maskLines(const std::string& messages);

// Writes `bytes` as archive `name` under a directory of its own (not in the extraction
// directory), returning the path.
std::string archiveFile(const Scratch& s, const std::string& bytes, const std::string& name = "a.zip");

// The command line of a run: the binary and `args`, behind the words of $ZIPSIEVE_WRAPPER
// when it is set (for instance "valgrind -q --error-exitcode=1"), so that the whole suite
// can run the binary under a checker.
std::vector<std::string> zipsieveCommand(const std::vector<std::string>& args);
bool zipsieveWrapped();

// Runs zipsieve like runZipsieve (standard input /dev/null), but started with posix_spawn,
// so that several threads may run it at once.
RunResult spawnZipsieve(const fs::path& cwd, const std::vector<std::string>& args);

}  // namespace zt
