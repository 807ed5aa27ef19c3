/*
 * Exercises the runtime layer that the rest of the program builds on: hashing, code pages, string
 * lists, component ownership, streams, dates, number parsing, formatting and threads. The tests
 * are independent of each other and mostly compare a call with a fixed result or with its own
 * inverse. The thread tests are the ones where order matters: a thread does nothing until Start,
 * has to be stopped before its object goes away, and reaches the main thread only while that
 * thread pumps. Waiting is done by polling a condition, not by sleeping for a fixed time.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/rtl/Classes.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Sha2.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Thread.h"
#include "support/TestSupport.h"

using namespace qvn;

namespace {
// Two lowercase digits per byte, so a byte of 5 gives 05 and the text can be compared directly
// with the published digests.
std::string Hex(const TBytes& b) {
  std::string s;
  for (auto c : b) s += Format("%02x", c);
  return s;
}
}  // namespace

TEST(Sha2, Fips180Examples) {
  struct Case {
    std::string input;
    // An empty string means that this digest is not checked for the row; it never stands for an
    // expected result.
    std::string sha256, sha384, sha512;
  };
  // Long enough to pass through thousands of hash blocks, which the short inputs cannot show.
  std::string million(1000000, 'a');
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "", ""},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "", "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", "", ""},
  };
  for (const auto& c : cases) {
    // On failure the input length is printed and not the input, since one of the rows is a million
    // characters long.
    if (!c.sha256.empty()) { EXPECT_EQ(Hex(rtl::SHA256(c.input.data(), c.input.size())), c.sha256) << c.input.size(); }
    if (!c.sha384.empty()) { EXPECT_EQ(Hex(rtl::SHA384(c.input.data(), c.input.size())), c.sha384) << c.input.size(); }
    if (!c.sha512.empty()) { EXPECT_EQ(Hex(rtl::SHA512(c.input.data(), c.input.size())), c.sha512) << c.input.size(); }
  }
}

TEST(CodePages, AnsiAndUtf16RoundTrips) {
  EXPECT_EQ(ToAnsi("\xC3\xA9"), "\xE9");
  EXPECT_EQ(ToAnsi("\xE2\x82\xAC"), "\x80");        // euro sign
  // A character without a place in the code page becomes one question mark, not one for each of
  // its three UTF-8 bytes.
  EXPECT_EQ(ToAnsi("\xE4\xB8\xAD"), "?");           // not in the code page
  EXPECT_EQ(FromAnsi("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9");
  std::string smile = "\xF0\x9F\x98\x80";
  // A character beyond U+FFFF takes a surrogate pair, hence two units for one character.
  EXPECT_EQ(UTF8ToUTF16(smile).size(), 2u);
  EXPECT_EQ(UTF16ToUTF8(UTF8ToUTF16(smile)), smile);
  // Counted in UTF-16 units: one for a, one for the accented letter and two for the emoji make 4,
  // although the string has 7 bytes.
  EXPECT_EQ(UTF16Length("a\xC3\xA9" + smile), 4u);
}

TEST(CodePages, Utf8Validation) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The rejected rows cover longer encodings than needed, surrogate halves, values past the
  // Unicode range, cut sequences and stray bytes. The last row puts the bad byte after 20 ASCII
  // letters, so a quick pass over plain text must not skip it.
  const Case cases[] = {
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"long ascii run then bad", std::string(20, 'a') + "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.bytes), c.valid) << c.name;
}

TEST(CodePages, MatchesMask) {
  struct Case {
    const char* text;
    const char* mask;
    bool match;
  };
  // Case is ignored, a question mark takes exactly one character and a star takes any run, even an
  // empty one. An empty mask does not match a text that has characters.
  const Case cases[] = {{"index.html", "*.HTML", true},   {"a.js", "?.js", true},     {"ab.js", "?.js", false},
                        {"/qvn/xhr/x", "/qvn/xhr/*", true}, {"abc", "a*c*", true},    {"abc", "", false},
                        {"", "*", true},                  {"Origin.Example", "*.example", true}};
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

TEST(StringList, TextNamesAndDelimited) {
  TStringList l;
  // The input mixes both kinds of line break and has no final one; Text writes CRLF after every
  // line, including the last.
  l.SetText("a=1\r\nb=2\nc");
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Values("B"), "2");
  EXPECT_EQ(l.Names(0), "a");
  EXPECT_EQ(l.Text(), "a=1\r\nb=2\r\nc\r\n");
  // Setting an empty value removes the line instead of leaving "a=" behind, so the count falls
  // from 3 to 2.
  l.SetValues("a", "");
  EXPECT_EQ(l.Count(), 2);

  TStringList d;
  // Blanks, commas and quotes force quoting, and an inner quote is doubled. The empty last item
  // shows only as a trailing comma, which must be read back as a fifth item for the lists to be
  // equal.
  for (const char* s : {"plain", "with blank", "comma,in", "quote\"in", ""}) d.Add(s);
  EXPECT_EQ(d.DelimitedText(), "plain,\"with blank\",\"comma,in\",\"quote\"\"in\",");
  TStringList back;
  back.SetDelimitedText(d.DelimitedText());
  EXPECT_EQ(back, d);
}

TEST(Persistent, AssignErrorNamesBothClasses) {
  // Declared inside the test on purpose: the message has to show the bare class name, without the
  // enclosing function or namespace.
  struct TSource : TPersistent {};
  TStringList target;
  TSource source;
  try {
    target.Assign(&source);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TSource to a TStringList.");
  }
}

TEST(Component, OwnerDestroysOwnedAndNotifies) {
  struct Probe : TComponent {
    using TComponent::TComponent;
    // Points to a counter outside the object, because the object itself can no longer be read once
    // its destructor has run.
    std::atomic<int>* destroyed = nullptr;
    TComponent* watched = nullptr;
    ~Probe() override {
      if (destroyed) ++*destroyed;
    }
    // Clearing the pointer when the watched component is removed keeps the watcher from holding a
    // dangling address.
    void Notification(TComponent* c, TOperation op) override {
      if (op == opRemove && c == watched) watched = nullptr;
    }
  };
  std::atomic<int> count{0};
  // Both are on the heap because deleting the owner also deletes the child; a child on the stack
  // would be destroyed twice.
  auto* owner = new Probe(nullptr);
  auto* child = new Probe(owner);
  child->destroyed = &count;
  Probe watcher;
  watcher.watched = child;
  // The watcher neither owns the child nor is owned with it, so it hears of the removal only
  // because it registers here.
  child->FreeNotification(&watcher);
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  // Exactly 1: the child is destroyed once, and the owner itself has no counter set.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(watcher.watched, nullptr);
}

TEST(Streams, MemoryAndFile) {
  test::TempDir dir;
  TMemoryStream m;
  m.WriteString("hello world");
  // Positions count from 0, so 6 skips "hello " and the next five bytes are the end of the stream.
  m.SetPosition(6);
  char buf[5];
  m.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  // ReadBuffer demands the full count; with nothing left, even a single byte raises an error
  // instead of returning short.
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
  // The position is no longer at the start by now, yet the file must receive the content from the
  // first byte on.
  m.SaveToFile(dir.File("f"));
  EXPECT_EQ(ReadFileToString(dir.File("f")), "hello world");
  EXPECT_THROW(TFileStream(dir.File("missing"), fmOpenRead), EFOpenError);
}

TEST(DateTime, Formats) {
  TDateTime t = EncodeDateTime(2022, 4, 7, 9, 5, 3, 7);
  // Here mm is the month and nn the minutes, and the 7 milliseconds are padded to 007. Directly
  // after hh, as in the "hh:mm" check below, mm means minutes instead.
  EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", t), "20220407090503007");
  EXPECT_EQ(DateTimeToStr(t), "2022-04-07 09:05:03");
  EXPECT_EQ(FormatDateTime("hh:mm", t), "09:05");
  EXPECT_EQ(DateTimeToHttpDate(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Compared as whole seconds, so the test holds in whatever time zone the machine is set to.
  EXPECT_EQ(DateTimeToUnix(LocalToUTC(UTCToLocal(t))), DateTimeToUnix(t));
}

TEST(SysUtils, StrToIntRefusesWhatDoesNotFit) {
  long long v = 0;
  EXPECT_TRUE(TryStrToInt("9223372036854775807", v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(TryStrToInt("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  // One past the largest value, and below it one past the smallest; both must be refused and not
  // wrap around.
  EXPECT_FALSE(TryStrToInt("9223372036854775808", v));
  EXPECT_FALSE(TryStrToInt("-9223372036854775809", v));
  // The whole text has to be a number: the leading 12 is not accepted on its own, so the default
  // comes back.
  EXPECT_EQ(StrToIntDef("12x", -1), -1);
  EXPECT_THROW(StrToInt("99999999999999999999"), EConvertError);
}

TEST(Format, Specifiers) {
  EXPECT_EQ(Format("%s=%d (%x) %%", "a", 42, 255), "a=42 (ff) %");
  EXPECT_EQ(Format("%08X", 0xABCu), "00000ABC");
  // A specifier without an argument stays in the text as written; nothing is read past the
  // arguments given.
  EXPECT_EQ(Format("%s %s", "only"), "only %s");
}

namespace {
struct CountingThread : TThread {
  explicit CountingThread(bool loop) : TThread(loop, "counting") {}
  // The thread has to end here, while passes still exists. Waiting in the base destructor would be
  // too late, as the members of this class are gone by then and Run could still use them.
  ~CountingThread() override { TerminateAndWait(); }
  std::atomic<int> passes{0};
  void Run() override {
    // Run is one pass and not a loop of its own; the flag given to the base class decides whether
    // it is called again.
    ++passes;
    WaitForTerminate(1);
  }
};
}  // namespace

TEST(Thread, LoopsUntilTerminatedAndRunsOnceOtherwise) {
  CountingThread looping(true), once(false);
  EXPECT_EQ(looping.passes, 0);  // does not run before Start
  looping.Start();
  once.Start();
  EXPECT_TRUE(test::WaitUntil([&] { return looping.passes > 3; }));
  once.WaitFor();
  EXPECT_EQ(once.passes, 1);
  // When this returns the thread has ended, so passes cannot change between the two readings
  // below.
  looping.TerminateAndWait();
  int after = looping.passes;
  EXPECT_EQ(looping.passes, after);
}

TEST(Thread, FreeOnTerminateDeletesItself) {
  // Static because a destructor in a local class cannot use ordinary local variables of the
  // function, and because it has to outlive the thread.
  static std::atomic<bool> gone{false};
  struct Self : TThread {
    Self() : TThread(false) {}
    ~Self() override { gone = true; }
    void Run() override {}
  };
  auto* t = new Self;
  // Has to be set before Start, since the thread may finish at once. After Start the pointer must
  // not be used or deleted here, as the object may already be gone.
  t->FreeOnTerminate = true;
  t->Start();
  EXPECT_TRUE(test::WaitUntil([] { return gone.load(); }));
}

TEST(MainThread, QueueAndSynchronizeReachThePump) {
  InitMainThread();
  std::thread::id mainId = std::this_thread::get_id(), seenQueue, seenSync;
  std::atomic<bool> synced{false};
  std::thread worker([&] {
    // Queue returns without waiting, while Synchronize holds the worker until the call has run.
    // Once synced is true, the synchronized call is therefore done.
    TThread::Queue([&] { seenQueue = std::this_thread::get_id(); });
    TThread::Synchronize([&] { seenSync = std::this_thread::get_id(); });
    synced = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] {
    // This thread has to pump while it waits; otherwise the worker would stay inside Synchronize
    // and synced would not become true.
    CheckSynchronize(10);
    return synced.load();
  }));
  worker.join();
  EXPECT_EQ(seenQueue, mainId);
  EXPECT_EQ(seenSync, mainId);
  DoneMainThread();
  // As a library nothing pumps: calls run where they are made.
  std::thread::id direct;
  // A new thread is needed to tell the cases apart: made from this thread, a direct call and a
  // pumped one would report the same id.
  std::thread([&] { TThread::Synchronize([&] { direct = std::this_thread::get_id(); }); }).join();
  EXPECT_NE(direct, mainId);
}
