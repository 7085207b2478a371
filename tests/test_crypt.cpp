// test_crypt.cpp - encrypted entries: the traditional PKWARE scheme and WinZip AES, with the
// password from the environment, a file or the terminal; wrong passwords, damaged data, and
// archives from 7-Zip and Info-ZIP zip. The archives made here are encrypted by a small
// encryptor of the tests' own (OpenSSL for AES), independent of the tool's code.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "e2e.h"

namespace zt {
namespace {

const std::string kPassword = "SECRET";

// ---- The tests' own encryptor ----

// The traditional scheme (APPNOTE 6.1), written out again here.
struct OldKeys {
  uint32_t k[3] = {0x12345678, 0x23456789, 0x34567890};
  static uint32_t crc(uint32_t c, unsigned char b) {
    c ^= b;
    for (int i = 0; i < 8; i++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
  }
  explicit OldKeys(const std::string& pw) {
    for (unsigned char c : pw) update(c);
  }
  void update(unsigned char p) {
    k[0] = crc(k[0], p);
    k[1] = (k[1] + (k[0] & 0xff)) * 134775813u + 1;
    k[2] = crc(k[2], static_cast<unsigned char>(k[1] >> 24));
  }
  unsigned char stream() const {
    uint32_t t = (k[2] | 2) & 0xffff;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
  }
  unsigned char next(unsigned char p) {
    unsigned char c = p ^ stream();
    update(p);
    return c;
  }
};

// The 12-byte header (11 random bytes and the check byte), then the data.
std::string zipCrypt(const std::string& pw, const std::string& data, uint8_t check, uint32_t seed = 7) {
  OldKeys keys(pw);
  std::string header = randomData(11, seed) + std::string(1, static_cast<char>(check));
  std::string out;
  for (char c : header + data) out += static_cast<char>(keys.next(static_cast<unsigned char>(c)));
  return out;
}

// What `pw` makes of traditional encrypted data: the header's check byte, and the data.
std::string oldDecrypt(const std::string& pw, const std::string& encrypted, unsigned char* check = nullptr) {
  OldKeys keys(pw);
  std::string out;
  for (size_t i = 0; i < encrypted.size(); i++) {
    unsigned char p = static_cast<unsigned char>(encrypted[i]) ^ keys.stream();
    keys.update(p);
    if (i == 11 && check) *check = p;
    if (i >= 12) out += static_cast<char>(p);
  }
  return out;
}

// WinZip AES: salt, verifier, AES-CTR data (16-byte little-endian counter from 1), and the
// first 10 bytes of the HMAC-SHA1 of the encrypted data.
std::string aesCrypt(const std::string& pw, int strength, const std::string& data, uint32_t seed = 9) {
  size_t keyLen = 8 + 8 * static_cast<size_t>(strength);
  std::string salt = randomData(keyLen / 2, seed);
  unsigned char keys[66];
  PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 1000, EVP_sha1(), static_cast<int>(2 * keyLen + 2), keys);
  const EVP_CIPHER* cipher = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, keys, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string ct = data;
  unsigned char counter[16] = {};
  for (size_t at = 0; at < ct.size(); at += 16) {
    for (int i = 0; i < 16 && ++counter[i] == 0; i++) {
    }
    unsigned char block[16];
    int len = 0;
    EVP_EncryptUpdate(ctx, block, &len, counter, 16);
    for (size_t i = 0; i < 16 && at + i < ct.size(); i++) ct[at + i] = static_cast<char>(ct[at + i] ^ block[i]);
  }
  EVP_CIPHER_CTX_free(ctx);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned macLen = 0;
  HMAC(EVP_sha1(), keys + keyLen, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
       mac, &macLen);
  return salt + std::string(reinterpret_cast<char*>(keys + 2 * keyLen), 2) + ct +
         std::string(reinterpret_cast<char*>(mac), 10);
}

std::string aesExtra(int version, int strength, uint16_t method) {
  return le16(0x9901) + le16(7) + le16(static_cast<uint16_t>(version)) + "AE" +
         std::string(1, static_cast<char>(strength)) + le16(method);
}

enum Scheme { kOld, kAes128, kAes192, kAes256 };
const char* schemeName(Scheme s) {
  static const char* names[] = {"traditional", "AES-128", "AES-192", "AES-256"};
  return names[s];
}

// The options of an entry encrypted with `scheme` (AES: AE-`version`) and `pw`, its data
// compressed by `method`; sized, or streamed with its sizes in a descriptor.
EntryOpts encrypted(Scheme scheme, uint16_t method, bool streamed, const std::string& content, int version = 2,
                    const std::string& pw = kPassword) {
  EntryOpts o = streamed ? streamedOpts(method) : EntryOpts{};
  o.method = method;
  o.flags |= 1;
  o.dosTime = 0xA5C3;  // a streamed entry's check byte is the time's high byte
  std::string data = compressAs(method, content);
  if (scheme == kOld) {
    uint8_t check = streamed ? 0xA5 : static_cast<uint8_t>(crc32Of(content) >> 24);
    o.stored = zipCrypt(pw, data, check);
  } else {
    int strength = scheme;
    o.stored = aesCrypt(pw, strength, data);
    o.method = 99;
    o.extra = aesExtra(version, strength, method);
    if (version == 2) {
      if (!streamed) o.crc = 0;
      o.descriptorCrc = 0;
    }
  }
  return o;
}

// A run with the password given as `how`: "env", "file", or "" (none).
RunResult runWith(const Scratch& s, const std::string& archive, const std::string& mode, const std::string& how,
                  const std::string& pw = kPassword, bool viaPipe = false) {
  std::vector<std::string> args;
  unsetenv("ZIPSIEVE_PASSWORD");
  if (how == "env") setenv("ZIPSIEVE_PASSWORD", pw.c_str(), 1);
  if (how == "file") {
    writeFile(s / "pw.txt", pw + "\nnot the password\n");
    args.push_back("--password-file=" + (s / "pw.txt").string());
  }
  std::string path = archiveFile(s, archive);
  args.push_back(mode);
  args.push_back(viaPipe ? "/dev/stdin" : path);
  RunResult r = runZipsieve(s / "x", args, viaPipe ? path : "/dev/null", viaPipe);
  unsetenv("ZIPSIEVE_PASSWORD");
  r.err = maskLines(r.err);
  return r;
}

struct CryptCase {
  std::string name;
  std::string archive;
  Tree files;
  std::string err;
  int status = 0;
  std::string how = "env";
  std::string pw = kPassword;
  std::string mode = "d";
};

void expectCrypt(const CryptCase& c, bool viaPipe = false) {
  SCOPED_TRACE(c.name + (viaPipe ? " (through a pipe)" : ""));
  Scratch s;
  RunResult r = runWith(s, c.archive, c.mode, c.how, c.pw, viaPipe);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(readTree(s / "x"), c.files);
}

std::string wrongPw(const std::string& name) { return "[extract*.cpp,#]Wrong password[" + name + "]\n"; }
std::string crcError(const std::string& want, const std::string& got, const std::string& name) {
  return "[extract*.cpp,#]CRC-32 error: the archive says " + crcHex(want) + ", the data gives " + crcHex(got) + "[" +
         name + "]\n";
}
const std::string kMayBeWrong = "[extract*.cpp,#]The entry is encrypted: the password may be wrong[f]\n";
const std::string kHowToGive = kPasswordHint;
const std::string kRecovered1 = "[zuroz.cpp,#]Recovered: 1 entries intact, 0 damaged, 0 bytes skipped\n";

// ---- Every scheme, method and layout, with the right password ----

TEST(Crypt, RightPasswordEverySchemeMethodAndLayout) {
  const std::string text = textData(200000, 3);  // a streamed entry's data crosses many reads
  const std::string small = "a short line\n";
  for (Scheme scheme : {kOld, kAes128, kAes192, kAes256}) {
    for (uint16_t method : {0, 8}) {
      for (bool streamed : {false, true}) {
        if (streamed && method == 0) continue;  // refused: below
        for (int version : {1, 2}) {
          if (scheme == kOld && version == 2) continue;
          for (const std::string& content : {text, small}) {
            std::string name = std::string(schemeName(scheme)) + (method ? " deflated" : " stored") +
                               (streamed ? " streamed" : " sized") + " AE-" + std::to_string(version) + " " +
                               std::to_string(content.size());
            std::string archive =
                ZipBuilder().entry("f", content, encrypted(scheme, method, streamed, content, version)).stored("g", "g").finish().bytes();
            CryptCase c{name, archive, {{"f", content}, {"g", "g"}}, progress("g", 3, 1) + kEnd};
            expectCrypt(c);
            expectCrypt(c, true);
            c.mode = "r";
            c.err = progress("g", 3, 1) + "[zuroz.cpp,#]Recovered: 2 entries intact, 0 damaged, 0 bytes skipped\n";
            expectCrypt(c);
          }
        }
      }
    }
  }
}

// Every method the tool reads decodes behind the decryption.
TEST(Crypt, EveryMethodUnderEitherScheme) {
  const std::string text = textData(50000, 5);
  for (Scheme scheme : {kOld, kAes256})
    for (uint16_t method : {12, 14, 93, 95}) {
      CryptCase c{std::string(schemeName(scheme)) + " method " + std::to_string(method),
                  ZipBuilder().entry("f", text, encrypted(scheme, method, false, text)).finish().bytes(), {{"f", text}}, kEnd};
      expectCrypt(c);
    }
}

// ---- Passwords that do not fit, and data that was changed ----

// A password that passes the traditional header's check byte by chance (1 in 256).
std::string passingWrongPassword(const std::string& encrypted, uint8_t check) {
  for (int i = 0;; i++) {
    std::string pw = "wrong" + std::to_string(i);
    unsigned char got = 0;
    oldDecrypt(pw, encrypted.substr(0, 12), &got);
    if (got == check) return pw;
  }
}

std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x20);
  return s;
}

TEST(Crypt, WrongPasswordsAndDamage) {
  const std::string text = textData(30000, 4);
  auto archive = [&](const EntryOpts& o) { return ZipBuilder().entry("f", text, o).stored("g", "g").finish().bytes(); };
  EntryOpts oldStored = encrypted(kOld, 0, false, text);
  std::string luckyPw = passingWrongPassword(*oldStored.stored, static_cast<uint8_t>(crc32Of(text) >> 24));
  // What the lucky password makes of the data: the tool writes it, the CRC-32 names it.
  std::string luckyOut = oldDecrypt(luckyPw, *oldStored.stored);
  std::string oldDamagedOut = oldDecrypt(kPassword, flipped(*oldStored.stored, 100));
  EntryOpts aesStored = encrypted(kAes256, 0, false, text);
  EntryOpts aesAe1 = encrypted(kAes128, 0, false, text, 1);
  EntryOpts aesStreamed = encrypted(kAes256, 8, true, text);
  EntryOpts oldStreamed = encrypted(kOld, 8, true, text);
  auto damaged = [&](EntryOpts o, size_t at) {
    o.stored = flipped(*o.stored, at);
    return o;
  };
  const std::string g = progress("g", 3, 1);
  const std::string auth = "[extract*.cpp,#]Authentication failed[f]\n";
  std::vector<CryptCase> cases = {
      {"traditional, wrong password", archive(encrypted(kOld, 8, false, text)), {{"g", "g"}}, wrongPw("f") + g + kEnd, 1,
       "env", "nope"},
      {"traditional streamed, wrong password", archive(oldStreamed), {{"g", "g"}}, wrongPw("f") + g + kEnd, 1, "env", "nope"},
      {"AES sized, wrong password", archive(aesStored), {{"g", "g"}}, wrongPw("f") + g + kEnd, 1, "env", "nope"},
      {"AES streamed, wrong password", archive(aesStreamed), {{"g", "g"}}, wrongPw("f") + g + kEnd, 1, "file", "nope"},
      {"traditional, a wrong password that passes the check byte", archive(oldStored), {{"f", luckyOut}, {"g", "g"}},
       crcError(text, luckyOut, "f") + kMayBeWrong + g + kEnd, 1, "env", luckyPw},
      {"traditional, damaged data: the CRC-32", archive(damaged(oldStored, 100)),
       {{"f", oldDamagedOut}, {"g", "g"}}, crcError(text, oldDamagedOut, "f") + kMayBeWrong + g + kEnd, 1},
      {"recovery: a wrong password that passes the check byte", archive(oldStored), {{"f", luckyOut}, {"g", "g"}},
       "[extract*.cpp,#]Damaged entry, CRC-32 differs[f]\n" + kMayBeWrong + g +
           "[zuroz.cpp,#]Recovered: 1 entries intact, 1 damaged, 0 bytes skipped\n",
       1, "env", luckyPw, "r"},
      {"AES-256 AE-2, damaged data: the code", archive(damaged(aesStored, 100)), {{"f", flipped(text, 82)}, {"g", "g"}},
       auth + g + kEnd, 1},
      {"AES-128 AE-1, damaged data: the code before the CRC-32", archive(damaged(aesAe1, 100)),
       {{"f", flipped(text, 90)}, {"g", "g"}}, auth + g + kEnd, 1},
      {"AES, damaged code", archive(damaged(aesStored, aesStored.stored->size() - 3)), {{"f", text}, {"g", "g"}},
       auth + g + kEnd, 1},
      {"AES streamed, damaged code", archive(damaged(aesStreamed, aesStreamed.stored->size() - 1)),
       {{"f", text}, {"g", "g"}}, auth + g + kEnd, 1},
      {"no password to be had", archive(aesStored), {{"g", "g"}},
       "[extract*.cpp,#]Encrypted entry skipped[f]\n" + kHowToGive + g + kEnd, 1, ""},
      {"recovery: damaged AES data is named", archive(damaged(aesStored, 100)), {{"f", flipped(text, 82)}, {"g", "g"}},
       "[extract*.cpp,#]Damaged entry, authentication failed[f]\n" + g +
           "[zuroz.cpp,#]Recovered: 1 entries intact, 1 damaged, 0 bytes skipped\n",
       1, "env", kPassword, "r"},
      {"recovery: a damaged streamed code", archive(damaged(aesStreamed, aesStreamed.stored->size() - 1)),
       {{"f", text}, {"g", "g"}},
       "[extract*.cpp,#]Damaged entry, authentication failed[f]\n" + g +
           "[zuroz.cpp,#]Recovered: 1 entries intact, 1 damaged, 0 bytes skipped\n",
       1, "env", kPassword, "r"},
      {"check mode: the first entry decrypted", archive(aesStored), {{"f", text}}, "", 0, "env", kPassword, "h"},
      {"check mode: traditional streamed", archive(oldStreamed), {{"f", text}}, "", 0, "env", kPassword, "h"},
      {"check mode: damaged AES data", archive(damaged(aesStored, 100)), {{"f", flipped(text, 82)}}, auth, 1, "env",
       kPassword, "h"},
      {"check mode: a wrong password", archive(aesStored), {}, wrongPw("f"), 1, "env", "nope", "h"},
      {"recovery: a wrong password", archive(aesStored), {{"g", "g"}},
       wrongPw("f") + g + "[zuroz.cpp,#]Recovered: 1 entries intact, 0 damaged, 1 encrypted and not read, 0 bytes skipped\n",
       1, "env", "nope", "r"},
  };
  for (const CryptCase& c : cases) {
    expectCrypt(c);
    if (c.mode == "d") expectCrypt(c, true);
  }

  // A lucky wrong password on deflated data: the decoder finds noise; the entry's sizes
  // still hold, so the walk goes on after it.
  EntryOpts oldDeflated = encrypted(kOld, 8, false, text);
  std::string luckyDeflatePw = passingWrongPassword(*oldDeflated.stored, static_cast<uint8_t>(crc32Of(text) >> 24));
  for (bool viaPipe : {false, true}) {
    Scratch s;
    RunResult r = runWith(s, archive(oldDeflated), "d", "env", luckyDeflatePw, viaPipe);
    EXPECT_EQ(r.status, 1);
    const std::string tail = "[extract*.cpp,#]Damaged data, the entry is read past[f]\n" + g + kEnd;
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(readTree(s / "x").count("g"), 1u);
  }
}

// Testing a download without its password: the entries left encrypted are counted as such,
// not as damaged, and the first says how to give the password; with it, all are intact.
TEST(Crypt, TestModeCountsEntriesLeftEncrypted) {
  const std::string text = textData(4000, 12);
  std::string archive = ZipBuilder()
                            .dir("d/")
                            .stored("plain", "p")
                            .entry("d/a", text, encrypted(kAes256, 8, false, text))
                            .entry("d/b", text, encrypted(kAes128, 0, false, text))
                            .entry("d/c", text, encrypted(kOld, 8, true, text))
                            .finish()
                            .bytes();
  auto skipped = [](const std::string& n) { return "[extract*.cpp,#]Encrypted entry skipped[" + n + "]\n"; };
  const std::string counted = "[zuroz.cpp,#]Tested: 2 entries intact, 0 damaged, 3 encrypted and not read, 0 bytes skipped\n";
  std::vector<CryptCase> cases = {
      {"no password", archive, {}, skipped("d/a") + kHowToGive + skipped("d/b") + skipped("d/c") + counted, 1, "", "",
       "t"},
      {"a wrong one", archive, {}, wrongPw("d/a") + wrongPw("d/b") + wrongPw("d/c") + counted, 1, "env", "nope", "t"},
      {"the password", archive, {}, "[zuroz.cpp,#]Tested: 5 entries intact, 0 damaged, 0 bytes skipped\n", 0, "file",
       kPassword, "t"},
  };
  for (const CryptCase& c : cases) {
    expectCrypt(c);
    expectCrypt(c, true);
  }
  // The listing shows each entry's real method and how it is encrypted.
  Scratch s;
  RunResult l = runWith(s, archive, "l", "");
  EXPECT_EQ(l.status, 0);
  auto lineOf = [&](const std::string& name) {
    size_t at = l.out.find("  " + name + " ");
    if (at == std::string::npos) return std::string();
    size_t from = l.out.rfind('\n', at) + 1;
    return l.out.substr(from, l.out.find('\n', at) - from);
  };
  EXPECT_NE(lineOf("d/a").find("deflate    "), std::string::npos) << l.out;
  EXPECT_NE(lineOf("d/a").find("d/a (AES-256 encrypted)"), std::string::npos) << l.out;
  EXPECT_NE(lineOf("d/b").find("stored     "), std::string::npos) << l.out;
  EXPECT_NE(lineOf("d/b").find("d/b (AES-128 encrypted)"), std::string::npos) << l.out;
  EXPECT_NE(lineOf("d/c").find("deflate    "), std::string::npos) << l.out;
  EXPECT_NE(lineOf("d/c").find("d/c (encrypted)"), std::string::npos) << l.out;
}

// ---- What stays refused ----

TEST(Crypt, Refused) {
  const std::string text = textData(3000, 6);
  auto archive = [&](EntryOpts o, uint16_t setFlags) {
    o.flags |= setFlags;
    return ZipBuilder().entry("f", text, o).stored("g", "g").finish().bytes();
  };
  EntryOpts noField = encrypted(kAes256, 8, false, text);
  noField.extra = "";
  EntryOpts badStrength = encrypted(kAes256, 8, false, text);
  badStrength.extra = aesExtra(2, 4, 8);
  const std::string g = progress("g", 3, 1);
  std::vector<CryptCase> cases = {
      {"strong encryption", archive(encrypted(kOld, 8, false, text), 0x40), {{"g", "g"}},
       "[extract*.cpp,#]Strong encryption not supported, not extracted[f]\n" + g + kEnd, 1},
      {"an encrypted central directory", archive(encrypted(kOld, 8, false, text), 0x2000), {{"g", "g"}},
       "[extract*.cpp,#]Encrypted central directory not supported, not extracted[f]\n" + g + kEnd, 1},
      {"method 99 without its field", archive(noField, 0), {{"g", "g"}},
       "[extract*.cpp,#]AES extra field missing or not understood, not extracted[f]\n" + g + kEnd, 1},
      {"an unknown key strength", archive(badStrength, 0), {{"g", "g"}},
       "[extract*.cpp,#]AES extra field missing or not understood, not extracted[f]\n" + g + kEnd, 1},
      {"streamed stored data", archive(encrypted(kAes128, 0, true, text), 0), {{"g", "g"}},
       "[extract*.cpp,#]Encrypted stored data whose sizes follow it, not extracted[f]\n" + g + kEnd, 1},
  };
  for (const CryptCase& c : cases) expectCrypt(c);
}

// A password file is read as far as its first line, which may be as long as 4096 bytes (its
// line end, "\n" or "\r\n", not part of it). One that cannot be read, or whose first line is
// longer (a large file without a line end, /dev/zero), is a wrong command line: nothing is
// extracted, and the run ends at once.
TEST(Crypt, PasswordFiles) {
  const std::string longest(4096, 'p');
  struct {
    std::string name;
    std::string path;  // a file of the scratch directory, or a device
    std::string text;  // what the scratch file holds
    std::string pw;    // the archive's password; empty: the run is refused
    std::string why;
  } cases[] = {
      {"first line of a few", "pw", "SECRET\nnot it\n", "SECRET", ""},
      {"CRLF line end", "pw", "SECRET\r\nnot it\r\n", "SECRET", ""},
      {"no line end", "pw", "SECRET", "SECRET", ""},
      {"the longest first line", "pw", longest + "\r\nnot it", longest, ""},
      {"the longest, the file's whole", "pw", longest, longest, ""},
      {"a byte too long", "pw", longest + "p\n", "", "its first line is longer than 4096 bytes"},
      {"16 MiB without a line end", "pw", std::string(16 << 20, 'p'), "", "its first line is longer than 4096 bytes"},
      {"a device that never ends", "/dev/zero", "", "", "its first line is longer than 4096 bytes"},
      {"missing", "missing", "", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string file = c.path[0] == '/' ? c.path : (s / c.path).string();
    if (c.path == "pw") writeFile(file, c.text);
    const std::string pw = c.pw.empty() ? kPassword : c.pw;
    std::string archive = ZipBuilder().entry("f", "data", encrypted(kAes256, 8, false, "data", 2, pw)).stored("g", "g").finish().bytes();
    auto start = std::chrono::steady_clock::now();
    RunResult r = runZipsieve(s / "x", {"--password-file=" + file, "d", archiveFile(s, archive)});
    // A file read whole, or without end, would take far longer (a checker slows every run).
    if (!zipsieveWrapped()) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    if (c.pw.empty()) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(maskLines(r.err), "[zuroz.cpp,#]Cannot read the password file: " + c.why + "[" + file + "]\n");
      EXPECT_EQ(readTree(s / "x"), Tree{});
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(maskLines(r.err), progress("g", 3, 1) + kEnd);
      EXPECT_EQ(readTree(s / "x"), (Tree{{"f", "data"}, {"g", "g"}}));
    }
  }
}

// ---- The password from the terminal ----

// A run on a pseudo-terminal of its own: what the terminal showed, the status, the messages.
struct TtyRun {
  std::string screen;
  int status = -1;
  std::string err;
  bool echoAtPrompt = true;  // the terminal's echo while the prompt was up
  bool echoAtEnd = false;    // and after the run
};

// At the prompt, types `typed` and a newline, or with `signal` sends it to the tool instead.
TtyRun runOnTty(const Scratch& s, const std::string& archive, const std::string& typed, int signal = 0) {
  std::string path = archiveFile(s, archive);
  std::vector<std::string> command = zipsieveCommand({"d", path});
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string errPath = (s / "err.txt").string();
  unsetenv("ZIPSIEVE_PASSWORD");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    // Both above descriptor 3, which the terminal takes next.
    int err = fcntl(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), F_DUPFD, 10);
    int null = fcntl(open("/dev/null", O_RDWR), F_DUPFD, 10);
    if (err < 0 || null < 0 || chdir((s / "x").c_str()) != 0) _exit(121);
    // The terminal is reached as /dev/tty only; one descriptor stays open on it, so that the
    // terminal does not hang up before the tool opens it.
    dup2(0, 3);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execvp(argv[0], argv.data());
    _exit(122);
  }
  TtyRun r;
  bool typedIt = false;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) {
      kill(pid, SIGKILL);  // it waits for a line that never comes
      break;
    }
    char b[256];
    ssize_t n = read(master, b, sizeof b);
    if (n <= 0) break;  // EIO: the child closed the terminal
    r.screen.append(b, static_cast<size_t>(n));
    if (!typedIt && r.screen.find("Password: ") != std::string::npos) {
      struct termios t;
      r.echoAtPrompt = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
      typedIt = true;
      if (signal) {
        kill(pid, signal);
        break;
      }
      std::string line = typed + "\n";
      if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  struct termios t;
  r.echoAtEnd = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.err = maskLines(readFile(errPath));
  return r;
}

TEST(Crypt, PasswordFromTheTerminalAskedOnceNotEchoed) {
  const std::string text = textData(5000, 8);
  std::string archive = ZipBuilder()
                            .stored("plain", "p")
                            .entry("a", text, encrypted(kOld, 8, false, text))
                            .entry("b", text, encrypted(kAes256, 8, true, text))
                            .finish()
                            .bytes();
  Scratch s;
  TtyRun r = runOnTty(s, archive, kPassword);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, progress("plain", 3, 1) + kEnd);
  EXPECT_EQ(readTree(s / "x"), (Tree{{"plain", "p"}, {"a", text}, {"b", text}}));
  EXPECT_EQ(r.screen.find(kPassword), std::string::npos) << r.screen;  // never echoed
  EXPECT_FALSE(r.echoAtPrompt);
  EXPECT_TRUE(r.echoAtEnd);
  size_t first = r.screen.find("Password: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.screen.find("Password: ", first + 1), std::string::npos) << "asked twice";

  Scratch s2;
  TtyRun wrong = runOnTty(s2, archive, "guess");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, progress("plain", 3, 1) + wrongPw("a") + wrongPw("b") + kEnd);
}

// Ended by a signal at the prompt, the tool leaves the terminal's echo as it found it.
TEST(Crypt, SignalAtThePromptRestoresEcho) {
  // The signal would go to the checker, which then reports the blocks a killed run holds.
  if (zipsieveWrapped()) GTEST_SKIP() << "the binary runs under a checker";
  const std::string text = textData(500, 9);
  std::string archive = ZipBuilder().entry("a", text, encrypted(kOld, 8, false, text)).finish().bytes();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Scratch s;
    TtyRun r = runOnTty(s, archive, "", sig);
    EXPECT_FALSE(r.echoAtPrompt);
    EXPECT_TRUE(r.echoAtEnd);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(readTree(s / "x"), Tree{});
  }
}

// ---- Archives from other tools ----

bool have(const char* tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A wrong password that no traditional encrypted entry of `archive` takes for the right one:
// its header's check byte (the CRC-32's or the time's high byte) is not what the password
// makes of it. Other tools choose their headers at random, so one wrong password in 256
// would pass an entry's check.
std::string wrongPasswordFor(const std::string& archive) {
  auto le16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<unsigned char>(archive[at]) |
                                                           static_cast<unsigned char>(archive[at + 1]) << 8); };
  auto le32 = [&](size_t at) { return static_cast<uint32_t>(le16(at) | static_cast<uint32_t>(le16(at + 2)) << 16); };
  for (int n = 0;; n++) {
    std::string pw = "SECRET!" + std::to_string(n);
    bool passes = false;
    // Every local header signature is looked at, not only those the sizes lead to: an entry
    // with flag bit 3 has a descriptor after its data (and may give no sizes at all).
    for (size_t at = archive.find("PK\x03\x04"); at != std::string::npos && at + 30 <= archive.size();
         at = archive.find("PK\x03\x04", at + 4)) {
      size_t data = at + 30 + le16(at + 26) + le16(at + 28);
      if ((le16(at + 6) & 1) && le16(at + 8) != 99 && data + 12 <= archive.size()) {
        unsigned char check = 0;
        oldDecrypt(pw, archive.substr(data, 12), &check);
        passes = passes || check == (le32(at + 14) >> 24) || check == (le16(at + 10) >> 8);
      }
    }
    if (!passes) return pw;
  }
}

TEST(Crypt, ArchivesFromOtherTools) {
  if (!have("7zz") && !have("zip")) GTEST_SKIP() << "neither 7zz nor zip";
  Scratch s;
  fs::create_directory(s / "src");
  const std::string text = textData(100000, 11);
  const std::string noise = randomData(20000, 12);  // stored by 7-Zip: it does not compress
  writeFile(s / "src" / "t.txt", text);
  writeFile(s / "src" / "n.bin", noise);
  std::vector<std::pair<std::string, std::string>> makers;
  if (have("7zz"))
    for (const char* em : {"AES256", "AES128", "ZipCrypto"})
      makers.push_back({std::string("7zz ") + em, std::string("7zz a -tzip -bd -pSECRET -mem=") + em + " ../" + em +
                                                  ".zip t.txt n.bin >/dev/null"});
  if (have("zip")) makers.push_back({"zip -P", "zip -q -P SECRET ../zip.zip t.txt n.bin"});
  for (size_t i = 0; i < makers.size(); i++) {
    SCOPED_TRACE(makers[i].first);
    std::string made = makers[i].second;
    std::string file = made.substr(made.find("../") + 3, made.find(".zip") + 4 - made.find("../") - 3);
    ASSERT_EQ(system(("cd " + (s / "src").string() + " && " + made).c_str()), 0);
    std::string bytes = readFile(s / file);
    CryptCase c{makers[i].first, bytes, {{"t.txt", text}, {"n.bin", noise}}, kEnd};
    expectCrypt(c);
    expectCrypt(c, true);
    Scratch w;
    RunResult r = runWith(w, bytes, "d", "file", wrongPasswordFor(bytes));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(wrongPw("t.txt")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(wrongPw("n.bin")), std::string::npos) << r.err;
    EXPECT_EQ(readTree(w / "x"), Tree{});
  }
}

// An AES entry larger than the input buffer: its code straddles two chunks.
TEST(Crypt, AesCodeAcrossChunks) {
  const int64_t buf = 0x2000000;
  size_t n = static_cast<size_t>(buf - 2 + 5 - 16 - 2 - 10);  // 5 of the code's 10 bytes in the first chunk
  std::string content = randomData(n, 13);
  std::string archive = ZipBuilder().entry("big", content, encrypted(kAes256, 0, false, content)).stored("g", "g").finish().bytes();
  CryptCase c{"AES stored entry of 32 MiB", archive, {{"big", content}, {"g", "g"}}, progress("g", 3, 1) + kEnd};
  expectCrypt(c);
  archive[archive.find(std::string("big")) + 3 + 11 + 16 + 2 + n + 7] ^= 1;  // the code's 8th byte
  c.files["big"] = content;
  c.err = "[extract*.cpp,#]Authentication failed[big]\n" + progress("g", 3, 1) + kEnd;
  c.status = 1;
  c.archive = archive;
  expectCrypt(c);
}

// An encrypted entry whose local header was destroyed comes out through its central
// directory header, once the password fits, sized or streamed (traditional encryption: the
// check byte of a streamed entry is its time's, which the central header gives too).
TEST(Crypt, LocalHeaderDestroyedCentralDirectoryWitnesses) {
  const std::string a = textData(4000, 95), c = textData(3000, 96);
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "sized");
    EntryOpts o = encrypted(kOld, 8, streamed, c);
    o.extra = std::string("\xfe\xca\x00\x00", 4);  // as long as the builder's central extra field
    o.centralTruth = true;
    EntryOpts plain;
    plain.extra = o.extra;
    ZipBuilder z;
    z.entry("a.txt", a, plain).entry("c.txt", c, o).entry("d.txt", a, plain).finish();
    std::string d = z.bytes();
    d.replace(z.offsetOf(1), 30, std::string(30, 'X'));
    Scratch s;
    RunResult r = runWith(s, d, "r", "env");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[witness.cpp,#]Recovered through the central directory[c.txt]\n"), std::string::npos) << r.err;
    Tree files = readTree(s / "x");
    EXPECT_EQ(files["c.txt"], c);
    EXPECT_EQ(files["d.txt"], a);
  }
}

}  // namespace
}  // namespace zt
