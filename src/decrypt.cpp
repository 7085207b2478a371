// decrypt.cpp - the two encryption schemes a ZIP entry may use: the traditional PKWARE one
// (APPNOTE 6.1: three keys stirred with CRC-32, the one keystream no library has) and WinZip
// AES (PBKDF2-HMAC-SHA1 keys, AES in WinZip's counter mode, an HMAC-SHA1 code), the latter
// through OpenSSL's libcrypto; and where the run's password comes from.
#include "decrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records.h"

namespace {

constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagMaskedHeader = 0x2000;  // the central directory is encrypted
constexpr int kPbkdf2Rounds = 1000;             // fixed by WinZip's format
constexpr size_t kAesBlock = 16;

// The CRC-32 table, as the traditional scheme updates its keys with it one byte at a time
// (no pre- or post-inversion).
struct CrcTable {
  uint32_t t[256];
  constexpr CrcTable() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

uint32_t crcByte(uint32_t crc, unsigned char b) { return kCrc.t[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// The traditional scheme's three keys, stirred by every plaintext byte.
struct ZipCryptoKeys {
  uint32_t k[3] = {0x12345678, 0x23456789, 0x34567890};
  explicit ZipCryptoKeys(const std::string& password);
  void update(unsigned char plain);
  unsigned char streamByte() const;
  unsigned char decrypt(unsigned char c) {
    unsigned char p = c ^ streamByte();
    update(p);
    return p;
  }
};

ZipCryptoKeys::ZipCryptoKeys(const std::string& password) {
  for (unsigned char c : password) update(c);
}

void ZipCryptoKeys::update(unsigned char plain) {
  k[0] = crcByte(k[0], plain);
  k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
  k[2] = crcByte(k[2], static_cast<unsigned char>(k[1] >> 24));
}

unsigned char ZipCryptoKeys::streamByte() const {
  uint32_t t = (k[2] | 2) & 0xFFFF;
  return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

}  // namespace

EntryCrypt::~EntryCrypt() {
  OPENSSL_cleanse(keys, sizeof keys);
  OPENSSL_cleanse(aesKey, sizeof aesKey);
  OPENSSL_cleanse(macKey, sizeof macKey);
}

// The AES field: vendor version (1 or 2), "AE", key strength (1 to 3), the real method.
const char* funcEntryCrypt(const LFileHdr& hdr, const unsigned char* extra, size_t extraLen, EntryCrypt* c) {
  if (hdr.flags & kFlagStrongEncryption) return "Strong encryption not supported";
  if (hdr.flags & kFlagMaskedHeader) return "Encrypted central directory not supported";
  // Without the AES field, method 99 is no method at all; the field's real method is the
  // one the data is compressed with.
  const unsigned char* p = extra;
  size_t len = extra ? extraLen : 0;
  const unsigned char* field = nullptr;
  size_t size = 0;
  while (len >= 4) {
    uint16_t tag = getLe16(p);
    size = getLe16(p + 2);
    if (size > len - 4) break;
    if (tag == kAesExtraId) {
      field = p + 4;
      break;
    }
    p += 4 + size;
    len -= 4 + size;
  }
  if (hdr.method != kMethodAes) {
    c->scheme = CryptScheme::kTraditional;
    c->realMethod = hdr.method;
    // With flag bit 3 the CRC-32 is not known when the header is written: the check byte is
    // the high byte of the modification time instead.
    c->checkByte = static_cast<uint8_t>(hdr.flags & kFlagDescriptor ? hdr.modTime >> 8 : hdr.crc32 >> 24);
    return nullptr;
  }
  if (!field || size < 7 || field[2] != 'A' || field[3] != 'E') return "AES extra field missing or not understood";
  c->scheme = CryptScheme::kAes;
  c->aesVersion = getLe16(field);
  c->aesStrength = field[4];
  c->realMethod = getLe16(field + 5);
  if (c->aesVersion < 1 || c->aesVersion > 2 || c->aesStrength < 1 || c->aesStrength > 3)
    return "AES extra field missing or not understood";
  return nullptr;
}

bool funcCheckPassword(EntryCrypt& c, const std::string& password, const unsigned char* header) {
  if (c.scheme == CryptScheme::kTraditional) {
    ZipCryptoKeys keys(password);
    unsigned char last = 0;
    for (size_t i = 0; i < kZipCryptoHdrLen; i++) last = keys.decrypt(header[i]);
    memcpy(c.keys, keys.k, sizeof c.keys);
    OPENSSL_cleanse(keys.k, sizeof keys.k);
    return last == c.checkByte;
  }
  // PBKDF2 gives the AES key, the HMAC key and the 2-byte verifier, one after the other.
  size_t keyLen = c.keyLen();
  unsigned char derived[2 * 32 + 2];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), header, static_cast<int>(c.saltLen()),
                        kPbkdf2Rounds, EVP_sha1(), static_cast<int>(2 * keyLen + 2), derived) != 1)
    return false;
  memcpy(c.aesKey, derived, keyLen);
  memcpy(c.macKey, derived + keyLen, keyLen);
  bool fits = memcmp(derived + 2 * keyLen, header + c.saltLen(), 2) == 0;
  OPENSSL_cleanse(derived, sizeof derived);
  return fits;
}

namespace {

// WinZip's counter mode: the counter is a 16-byte little-endian number from 1, each block's
// keystream its AES-ECB encryption (OpenSSL's own CTR counts big-endian, so it cannot serve).
class AesCtr {
 public:
  ~AesCtr() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(stream_, sizeof stream_);
  }
  bool setUp(const unsigned char* key, int strength) {
    const EVP_CIPHER* cipher = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return true;
  }
  // XORs n bytes with the keystream, in batches of counter blocks.
  bool apply(const unsigned char* in, unsigned char* out, size_t n) {
    while (n > 0) {
      if (used_ == filled_ && !refill()) return false;
      size_t k = filled_ - used_ < n ? filled_ - used_ : n;
      for (size_t i = 0; i < k; i++) out[i] = in[i] ^ stream_[used_ + i];
      used_ += k;
      in += k;
      out += k;
      n -= k;
    }
    return true;
  }

 private:
  static constexpr size_t kBatch = 256;  // blocks of keystream made at once

  bool refill() {
    unsigned char counters[kBatch * kAesBlock];
    for (size_t b = 0; b < kBatch; b++) {
      for (size_t i = 0; i < kAesBlock && ++counter_[i] == 0; i++) {
      }
      memcpy(counters + b * kAesBlock, counter_, kAesBlock);
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, stream_, &len, counters, sizeof counters) != 1 || len != sizeof counters) return false;
    used_ = 0;
    filled_ = sizeof stream_;
    return true;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char counter_[kAesBlock] = {};  // the last counter used; the first block's is 1
  unsigned char stream_[kBatch * kAesBlock];
  size_t used_ = 0;
  size_t filled_ = 0;
};

// HMAC-SHA1 over the encrypted data.
class Mac {
 public:
  ~Mac() {
    if (ctx_) EVP_MAC_CTX_free(ctx_);
    if (mac_) EVP_MAC_free(mac_);
  }
  bool setUp(const unsigned char* key, size_t keyLen) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) return false;
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return ctx_ && EVP_MAC_init(ctx_, key, keyLen, params) == 1;
  }
  bool update(const unsigned char* p, size_t n) { return EVP_MAC_update(ctx_, p, n) == 1; }
  // Whether the first bytes of the digest are the code stored after the data.
  bool matches(const unsigned char* code) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t len = 0;
    return EVP_MAC_final(ctx_, digest, &len, sizeof digest) == 1 && len >= kAesMacLen &&
           CRYPTO_memcmp(digest, code, kAesMacLen) == 0;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The encrypted data comes in as the entry loop reads it: the header (already checked with
// the password) is passed over, the data decrypted a piece at a time into a buffer of its own
// and fed to the inner decoder from there, the AES code kept out of it. A sized entry's data
// is taken to its last byte even when the inner stream ends before (AES: the code covers it
// all); a streamed entry's ends where the inner stream does, and the decrypted bytes after
// that end, which lie in the caller's chunk just before its next input, are handed back.
class DecryptingDecoder : public Decoder {
 public:
  DecryptingDecoder(std::unique_ptr<Decoder> inner, const EntryCrypt& c, int64_t dataLen)
      : inner_(std::move(inner)), c_(c), keys_("") {
    memcpy(keys_.k, c.keys, sizeof keys_.k);
    headerLeft_ = c.headerLen();
    sized_ = dataLen >= 0;
    int64_t around = static_cast<int64_t>(c.headerLen() + c.trailerLen());
    bodyLeft_ = sized_ ? dataLen - around : INT64_MAX;
    trailerLeft_ = sized_ ? c.trailerLen() : 0;
  }
  ~DecryptingDecoder() override { OPENSSL_cleanse(keys_.k, sizeof keys_.k); }

  bool setUp() {
    if (c_.scheme != CryptScheme::kAes) return true;
    return ctr_.setUp(c_.aesKey, c_.aesStrength) && mac_.setUp(c_.macKey, c_.keyLen());
  }

  DecodeResult decode(DecodeIo& io) override {
    if (error_) return DecodeResult::kError;
    if (bodyLeft_ < 0) return fail("data shorter than its encryption header");
    skipHeader(io);
    for (;;) {
      if (pendPos_ == pendLen_ && !ended_ && !refill(io)) return fail("cannot decrypt");
      if (ended_) return swallow(io);
      DecodeIo sub{plain_.get() + pendPos_, pendLen_ - pendPos_, io.next_out, io.avail_out};
      DecodeResult r = inner_->decode(sub);
      size_t taken = pendLen_ - sub.avail_in - pendPos_;
      // The code covers the data only: what the inner stream took, not what lies after its end.
      if (c_.scheme == CryptScheme::kAes && !mac_.update(cipher_.get() + pendPos_, taken)) return fail("cannot decrypt");
      pendPos_ += taken;
      io.next_out = sub.next_out;
      io.avail_out = sub.avail_out;
      if (r == DecodeResult::kError) {
        error_ = true;
        why_ = nullptr;
        return r;
      }
      if (r == DecodeResult::kEnd) {
        ended_ = true;
        // A sized entry's data after the inner end is still the entry's, and the code's.
        if (sized_ && c_.scheme == CryptScheme::kAes && !mac_.update(cipher_.get() + pendPos_, pendLen_ - pendPos_))
          return fail("cannot decrypt");
        if (!sized_) {
          size_t after = pendLen_ - pendPos_;
          io.next_in -= after;
          io.avail_in += after;
          pendPos_ = pendLen_ = 0;
          return DecodeResult::kEnd;
        }
        pendPos_ = pendLen_ = 0;
        return swallow(io);
      }
      if (pendPos_ < pendLen_) return DecodeResult::kOk;  // the room is full
      if (io.avail_in == 0 || bodyLeft_ == 0) {
        takeTrailer(io);
        return DecodeResult::kOk;
      }
      if (io.avail_out == 0) return DecodeResult::kOk;
    }
  }

  const char* message() const override { return why_ ? why_ : inner_->message(); }
  int code() const override { return why_ ? 0 : inner_->code(); }
  const char* finish() override { return inner_->finish(); }
  // The bytes after a deflate stream's end are encrypted: the entry's CRC-32 checks it instead.
  bool takesCheckValue() const override { return false; }

  size_t trailerLen() const override { return sized_ ? 0 : c_.trailerLen(); }
  void takeTrailer(const unsigned char* p) override {
    memcpy(code_, p, c_.trailerLen());
    codeGot_ = c_.trailerLen();
  }
  bool authentic() override {
    if (c_.scheme != CryptScheme::kAes) return true;
    return codeGot_ == kAesMacLen && (!sized_ || bodyLeft_ == 0) && !error_ && mac_.matches(code_);
  }

 private:
  static constexpr size_t kPiece = 0x10000;

  DecodeResult fail(const char* why) {
    error_ = true;
    why_ = why;
    return DecodeResult::kError;
  }

  void skipHeader(DecodeIo& io) {
    size_t k = headerLeft_ < io.avail_in ? headerLeft_ : io.avail_in;
    io.next_in += k;
    io.avail_in -= k;
    headerLeft_ -= k;
  }

  // The next piece of data, decrypted; the MAC reads the ciphertext.
  bool refill(DecodeIo& io) {
    if (headerLeft_ > 0) return true;
    size_t n = io.avail_in < kPiece ? io.avail_in : kPiece;
    if (static_cast<int64_t>(n) > bodyLeft_) n = static_cast<size_t>(bodyLeft_);
    if (!plain_) plain_.reset(new unsigned char[kPiece]);
    if (c_.scheme == CryptScheme::kAes) {
      if (!cipher_) cipher_.reset(new unsigned char[kPiece]);
      memcpy(cipher_.get(), io.next_in, n);
      if (!ctr_.apply(io.next_in, plain_.get(), n)) return false;
    } else {
      for (size_t i = 0; i < n; i++) plain_[i] = keys_.decrypt(io.next_in[i]);
    }
    io.next_in += n;
    io.avail_in -= n;
    if (sized_) bodyLeft_ -= static_cast<int64_t>(n);
    pendPos_ = 0;
    pendLen_ = n;
    return true;
  }

  // A sized entry's data after the inner stream's end: read, authenticated, not decoded.
  DecodeResult swallow(DecodeIo& io) {
    size_t n = io.avail_in;
    if (static_cast<int64_t>(n) > bodyLeft_) n = static_cast<size_t>(bodyLeft_);
    if (c_.scheme == CryptScheme::kAes && !mac_.update(io.next_in, n)) return fail("cannot decrypt");
    io.next_in += n;
    io.avail_in -= n;
    bodyLeft_ -= static_cast<int64_t>(n);
    takeTrailer(io);
    return DecodeResult::kOk;
  }

  // A sized entry's code: its last bytes.
  void takeTrailer(DecodeIo& io) {
    if (!sized_ || bodyLeft_ != 0 || headerLeft_ > 0) return;
    size_t k = trailerLeft_ < io.avail_in ? trailerLeft_ : io.avail_in;
    memcpy(code_ + codeGot_, io.next_in, k);
    codeGot_ += k;
    trailerLeft_ -= k;
    io.next_in += k;
    io.avail_in -= k;
  }

  std::unique_ptr<Decoder> inner_;
  const EntryCrypt& c_;
  ZipCryptoKeys keys_;
  AesCtr ctr_;
  Mac mac_;
  std::unique_ptr<unsigned char[]> plain_;
  std::unique_ptr<unsigned char[]> cipher_;  // AES: the piece as it came, for the code
  size_t pendPos_ = 0;
  size_t pendLen_ = 0;
  size_t headerLeft_;
  int64_t bodyLeft_;
  size_t trailerLeft_;
  unsigned char code_[kAesMacLen] = {};
  size_t codeGot_ = 0;
  bool sized_;
  bool ended_ = false;
  bool error_ = false;
  const char* why_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> makeDecryptingDecoder(std::unique_ptr<Decoder> inner, const EntryCrypt& c, int64_t dataLen) {
  auto dec = std::make_unique<DecryptingDecoder>(std::move(inner), c, dataLen);
  if (!dec->setUp()) return nullptr;
  return dec;
}

// ---- The password ----

bool funcReadPasswordFile(const char* path, std::string* password, int* err) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // Only the first line is read, and at most a line end beyond the longest one taken, so a
  // file without a line end (a large file, /dev/zero) costs no more than that.
  char b[kPasswordLineMax + 2];
  size_t got = 0;
  const char* eol = nullptr;
  while (!eol && got < sizeof b) {
    ssize_t r = read(fd, b + got, sizeof b - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      close(fd);
      OPENSSL_cleanse(b, sizeof b);
      return false;
    }
    if (r == 0) break;
    eol = static_cast<const char*>(memchr(b + got, '\n', static_cast<size_t>(r)));
    got += static_cast<size_t>(r);
  }
  close(fd);
  size_t len = eol ? static_cast<size_t>(eol - b) : got;
  if (len > 0 && b[len - 1] == '\r') len--;
  const bool tooLong = len > kPasswordLineMax || (!eol && got == sizeof b);
  if (!tooLong) password->assign(b, len);
  OPENSSL_cleanse(b, sizeof b);
  *err = 0;
  return !tooLong;
}

namespace {

// A signal while the password is typed must not leave the terminal without echo: the
// handler puts it back, then the signal goes on to the handler that was there before (the
// one that removes a half-written file and ends the run). A handler can only reach this
// through process-wide state; it is set only while the prompt is up.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
int gPromptFd = -1;
struct termios gPromptSaved;
struct sigaction gPromptPrev[sizeof kPromptSignals / sizeof kPromptSignals[0]];

void onPromptSignal(int sig) {
  tcsetattr(gPromptFd, TCSANOW, &gPromptSaved);
  for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; i++)
    if (kPromptSignals[i] == sig) sigaction(sig, &gPromptPrev[i], nullptr);
  raise(sig);  // delivered once this handler returns, to the handler before it
}

// The terminal with its echo off, restored on every path.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    gPromptFd = fd_;
    gPromptSaved = saved_;
    struct sigaction sa {};
    sa.sa_handler = onPromptSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; i++)
      sigaction(kPromptSignals[i], &sa, &gPromptPrev[i]);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    ok_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    armed_ = true;
  }
  ~QuietTerminal() {
    if (ok_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (!armed_) return;
    for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; i++)
      sigaction(kPromptSignals[i], &gPromptPrev[i], nullptr);
    gPromptFd = -1;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool ok_ = false;
  bool armed_ = false;
};

void sayOnTerminal(int fd, const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    ssize_t w = write(fd, text, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

// The prompt goes to the terminal itself, not to standard error, and the line typed is not
// echoed; standard input is left alone (it may be the archive).
bool funcAskPassword(std::string* password) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool got = false;
  {
    QuietTerminal quiet(fd);
    if (quiet.ok()) {
      sayOnTerminal(fd, "Password: ");
      std::string line;
      char c;
      for (;;) {
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n') {
          got = r > 0 || !line.empty();
          break;
        }
        line.push_back(c);
      }
      c = 0;
      sayOnTerminal(fd, "\n");
      if (!line.empty() && line.back() == '\r') line.pop_back();
      password->assign(line);
      OPENSSL_cleanse(line.data(), line.size());
    }
  }
  close(fd);
  return got && !password->empty();
}
