// extract_crypt.cpp - an encrypted entry before its data: its scheme, the run's password
// (asked once), the password held against the header in front of the data, and the refusals;
// what is decrypted goes the way of any entry of its real method.
#include <cstring>

#include "decrypt.h"
#include "extract_rooms.h"

namespace {

// Once a run, after the first encrypted entry it had no password for: how to give one.
void sayHowToGivePassword(Run& run) {
  if (run.passwordHinted || run.opt.quiet) return;
  run.passwordHinted = true;
  ZS_ERR("[%s,%d]No password: give it in ZIPSIEVE_PASSWORD or in a file named by --password-file=FILE\n");
}

// Asked once, at the run's first encrypted entry, when neither the environment nor a file
// gave one.
bool havePassword(Run& run) {
  if (!run.passwordAsked) {
    run.passwordAsked = true;
    zsProgressClear();  // the prompt is on the same terminal
    run.hasPassword = funcAskPassword(&run.password);
  }
  return run.hasPassword;
}

}  // namespace

int funcOpenEncrypted(Run& run, Entry& entry, LFileHdr* plain, EntryCrypt* c, bool* open) {
  const LFileHdr& hdr = entry.hdr;
  const char* nm = entry.nm();
  *open = false;
  // Recovery names a damaged entry as such; one that could not be decrypted (no password, a
  // wrong one, a scheme the tool does not know) is not damaged, and is counted apart.
  bool stillEncrypted = false;
  auto refuse = [&](const char* why) {
    if (why) {
      ZS_ERR("[%s,%d]%s[%s]\n", why, ZS_NAME(nm));
      bool wrong = strcmp(why, "Wrong password") == 0;
      entry.fail(wrong ? Outcome::kWrongPassword : Outcome::kNotWritten, wrong ? nullptr : why);
    }
    if (run.mode.recover && stillEncrypted) entry.counted = Counted::kEncrypted;
    else if (run.mode.recover) sayDamaged(entry, "not extracted");
    return readPastData(run, entry, hdr);
  };
  const char* why = funcEntryCrypt(hdr, entry.extraBytes(), hdr.extraLen, c);
  stillEncrypted = true;
  if (why) {
    ZS_ERR("[%s,%d]%s, not extracted[%s]\n", why, ZS_NAME(nm));
    entry.fail(Outcome::kNotWritten, why);
    return refuse(nullptr);
  }
  if (!havePassword(run)) {
    funcSayNotExtracted(entry, EntryKind::kEncrypted, hdr);
    sayHowToGivePassword(run);
    return refuse(nullptr);
  }
  stillEncrypted = false;
  *plain = hdr;
  plain->flags &= static_cast<uint16_t>(~kFlagEncrypted);
  plain->method = c->realMethod;
  EntryKind kind = funcEntryKind(*plain, nm);
  if (kind == EntryKind::kUnknownMethod || kind == EntryKind::kNoData) {
    funcSayNotExtracted(entry, kind, *plain);
    return refuse(nullptr);
  }
  // Stored data has no end of its own to find, and encrypted, no CRC-32 to find it by.
  if (kind == EntryKind::kStreamed && plain->method == kMethodStored)
    return refuse("Encrypted stored data whose sizes follow it, not extracted");
  bool sized = kind == EntryKind::kData;
  if (sized && hdr.compSize < c->headerLen() + c->trailerLen()) return refuse("Encrypted data shorter than its encryption header");
  size_t avail = 0;
  const unsigned char* header = run.fin.peek(c->headerLen(), &avail);
  if (!header) return kStatusFail;
  if (avail < c->headerLen()) return refuse(nullptr);  // the archive ends here: the read past says so
  stillEncrypted = true;
  if (!funcCheckPassword(*c, run.password, header)) return refuse("Wrong password");
  *open = true;
  return kStatusOk;
}
