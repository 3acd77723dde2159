// The outbox: every report message is written to a file first, exactly as it goes on
// the wire, and the file is removed only once the server has taken the message. A
// message that cannot be delivered now waits there for the next run (or for the
// host's start-up call, "/sendpending").
//
// Layout: the folder "Outbox\" in the report folder (%TEMP%\Velmora\Outbox\). One
// file per message, named "<created>-<pid>-<seq>.msg" (16, 8 and 8 hex digits), so
// that the names sort oldest first. A file is an OutboxHeader and then the request
// body ("Key=1&Data=<enciphered, Base64, URL-encoded>") of header.bodyLength bytes.
// It is written as "<name>.tmp", flushed and renamed, so a half-written file is never
// taken for a message. A message sent before the user has agreed (the first report
// while the dialog is up) is named "<name>.held" until the user decides: OK with the
// send box renames it to ".msg", Cancel removes it; a held file is never sent.
//
// A first report that is kept may have its detail upload kept with it, built at crash
// time, as "<its stem>.after": it is never sent by itself, only after its first
// report was delivered and the answer asked for the details; otherwise it goes with it.
//
// A file being sent is open without write sharing: another run that finds it locked
// leaves it alone. Every file in the folder that is not a well-formed message (cut
// short, garbage, a directory, too large) is removed (or, when that fails, skipped)
// with a log line. Nothing read from a file is trusted beyond its checked header.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/scoped_handle.h"

// The fixed head of a message file; little-endian, packed.
#pragma pack(push, 1)
struct OutboxHeader {
  char magic[8];        // "BROUTBX1"
  uint32_t cmd;         // 3, 4 or 5: which URL it goes to
  uint32_t failures;    // failed sends so far
  uint64_t created;     // FILETIME (UTC) of the crash run that wrote it
  uint64_t bodyLength;  // bytes of body after the header
};
#pragma pack(pop)
static_assert(sizeof(OutboxHeader) == 32, "the header is part of the file format");

// Deployment bounds, baked in at build time (see the README's deployment settings).
struct OutboxLimits {
  size_t maxMessages;
  uint64_t maxBytes;
  uint32_t maxAgeDays;
  uint32_t maxFailures;
};
OutboxLimits DefaultOutboxLimits();

// One message file, open and locked against other senders while the object lives.
struct OutboxMessage {
  std::wstring path;
  OutboxHeader header = {};
  // Shared: a send that the transport's deadline gave up on may still read it.
  std::shared_ptr<br::ScopedFileHandle> file;
  uint64_t BodyOffset() const { return sizeof(OutboxHeader); }
};

// The plain message text, handed over in pieces (see PayloadStreamEncoder).
using PlainSink = std::function<bool(const char* data, size_t length)>;
using PlainSource = std::function<bool(const PlainSink& put)>;

class Outbox {
 public:
  // dir ends in "\"; created when missing.
  Outbox(std::wstring dir, OutboxLimits limits);

  // %TEMP%\Velmora\Outbox\ (the report folder's "Outbox\").
  static std::wstring DefaultDir();
  const std::wstring& Dir() const { return dir_; }

  // Writes the request body "Key=<key>&Data=<payload of the text>" of a message to a
  // new file and makes it visible (".msg", or ".held" when `held`). The message stays
  // open and locked in `out`. False, with a log line, when the folder or the disk
  // does not take it (the caller then sends from memory); nothing is left behind.
  bool Add(uint32_t cmd, unsigned long key, const PlainSource& text, bool held, OutboxMessage* out);

  // The detail upload that goes with the kept first report of `stem` (see above),
  // written as Add writes; false (logged) when it cannot be written.
  bool AddFollowUp(const std::wstring& stem, uint32_t cmd, unsigned long key, const PlainSource& text);
  // "<stem>.after" for the message at `path` (".msg" or ".held").
  std::wstring FollowUpPath(const std::wstring& path) const;
  // Makes the detail upload beside the first report at `firstReportPath` a waiting
  // message of its own (a new name), before the report's file goes: from then on no
  // scan can take it for an upload left alone. Its path in *queued; false (logged)
  // when it cannot be renamed.
  bool QueueFollowUp(const std::wstring& firstReportPath, std::wstring* queued);
  // The stem (the name without folder and extension) of a message path.
  static std::wstring StemOf(const std::wstring& path);
  // Removes a file of the outbox with a log line saying why; false when it stays.
  bool RemoveFile(const std::wstring& path, const wchar_t* why);

  // The waiting messages (".msg"), oldest first, after the bounds were applied: files
  // that are not messages are removed, then the oldest beyond the age, count and size
  // bounds, each with a log line. Files of process `skipPid` (0: none) are not listed.
  std::vector<std::wstring> Pending(DWORD skipPid = 0);

  // Opens and locks a listed message and checks its header against its size. False,
  // with a log line, when it is locked (another run sends it) or damaged (removed).
  bool Open(const std::wstring& path, OutboxMessage* out);

  // Delivered or refused for good: the file goes.
  void Remove(OutboxMessage* message);
  // One more failed send; at maxFailures the message is dropped (logged).
  void CountFailure(OutboxMessage* message);

  // The held messages of this process become waiting ones (the user agreed), or are
  // removed (the user refused). Each answers how many files it changed.
  int ReleaseHeld();
  int DropHeld();

 private:
  struct Entry {
    std::wstring name;
    uint64_t size;
  };
  std::vector<Entry> Scan(const wchar_t* pattern);
  std::wstring NewStem();
  bool EnsureDir();
  bool Write(const std::wstring& path, uint32_t cmd, unsigned long key, const PlainSource& text,
             OutboxMessage* out);

  std::wstring dir_;
  OutboxLimits limits_;
};

// The process-wide outbox in DefaultDir() with DefaultOutboxLimits().
Outbox& ProgramOutbox();

// True when `name` (no folder) has the form of a message file name with extension
// `ext` (".msg", ".held", ".tmp"); its process id in *pid.
bool ParseOutboxName(const std::wstring& name, const wchar_t* ext, DWORD* pid);
