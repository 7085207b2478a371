// decrypt.h - encrypted entries: the run's password (environment, file or terminal), the
// traditional PKWARE scheme and WinZip AES, and a decoder that decrypts an entry's data in
// front of the decoder its real method chooses. Reading the archive and the messages are
// left to extract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder.h"

struct LFileHdr;

// WinZip AES: method 99 and the 0x9901 extra field that names the real method.
constexpr uint16_t kMethodAes = 99;
constexpr uint16_t kAesExtraId = 0x9901;
constexpr size_t kAesMacLen = 10;  // the authentication code after the data
// The traditional scheme's header before the data; its last byte checks the password.
constexpr size_t kZipCryptoHdrLen = 12;

enum class CryptScheme { kTraditional, kAes };

// How one entry is encrypted, and once its password is checked, the keys to decrypt it with.
struct EntryCrypt {
  CryptScheme scheme = CryptScheme::kTraditional;
  uint16_t realMethod = 0;  // the method of the data under the encryption
  int aesVersion = 0;       // 1 = AE-1 (CRC-32 kept), 2 = AE-2 (CRC-32 0: the code is the check)
  int aesStrength = 0;      // 1, 2, 3: 128, 192, 256-bit keys
  uint8_t checkByte = 0;    // traditional: what the header's last byte must decrypt to

  // Set by funcCheckPassword.
  uint32_t keys[3] = {};        // traditional: the keys after the 12-byte header
  unsigned char aesKey[32] = {};
  unsigned char macKey[32] = {};

  EntryCrypt() = default;
  EntryCrypt(const EntryCrypt&) = default;
  EntryCrypt& operator=(const EntryCrypt&) = default;
  ~EntryCrypt();

  size_t keyLen() const { return 8 + 8 * static_cast<size_t>(aesStrength); }
  size_t saltLen() const { return keyLen() / 2; }
  // Bytes in front of the data (header, or salt and verifier), and after it (the code).
  size_t headerLen() const { return scheme == CryptScheme::kAes ? saltLen() + 2 : kZipCryptoHdrLen; }
  size_t trailerLen() const { return scheme == CryptScheme::kAes ? kAesMacLen : 0; }
  // AE-2 stores CRC-32 0: the authentication code is the only check.
  bool crcUnused() const { return scheme == CryptScheme::kAes && aesVersion == 2; }
};

// Why an entry with flag bit 0 cannot be decrypted (strong encryption, an encrypted central
// directory, a missing or unknown AES field), or nullptr with *c filled in.
const char* funcEntryCrypt(const LFileHdr& hdr, const unsigned char* extra, size_t extraLen, EntryCrypt* c);

// Holds the password against the header bytes in front of the data (c.headerLen() of them);
// true, with the keys set, when it fits.
bool funcCheckPassword(EntryCrypt& c, const std::string& password, const unsigned char* header);

// A decoder that takes the entry's encrypted data (header first) and feeds `inner` with it
// decrypted. dataLen: the entry's compressed size, or -1 when its sizes follow the data;
// then the inner decoder's end tells where the data ends, and the trailer (the AES code)
// follows it.
std::unique_ptr<Decoder> makeDecryptingDecoder(std::unique_ptr<Decoder> inner, const EntryCrypt& c, int64_t dataLen);

// The longest first line a password file may have: far beyond any password typed, and a
// bound on what a file without a line end makes the run read.
constexpr size_t kPasswordLineMax = 4096;
// The password as the first line of a file (without its line end): false, with errno's
// value in *err, when the file cannot be read, or with *err 0 when its first line is longer
// than kPasswordLineMax.
bool funcReadPasswordFile(const char* path, std::string* password, int* err);
// The password asked on the terminal, without echo: false when there is no terminal or
// nothing was typed.
bool funcAskPassword(std::string* password);
