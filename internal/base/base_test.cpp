// Shared helpers: error chains, contexts, Go-style texts, duration and time
// texts, and record encoding.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/signal_waiter.h"
#include "internal/base/task_log.h"
#include "internal/base/text.h"
#include "internal/base/thread_group.h"
#include "internal/base/timeutil.h"
#include "internal/base/waitgroup.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Errors built from these are matched by identity: a plain Error carrying the same text does not
// match, as the "identity, not text, decides" check shows.
inline constexpr ErrorId ErrTestSentinel{"test sentinel"};
inline constexpr ErrorId ErrOther{"other"};

// Wrapping keeps the text readable and the sentinel findable.
TEST(Error, WrapAndIs) {
  Error base = ErrTestSentinel;
  EXPECT_EQ(base.Message(), "test sentinel");
  // Wrap puts the message of the wrapped error where %w stands and keeps its identity, which Is
  // then finds through two layers.
  Error wrapped = Wrap("failed to connect: %w", base);
  EXPECT_EQ(wrapped.Message(), "failed to connect: test sentinel");
  // Errorf takes an Error for a plain {} placeholder and still keeps it in the chain, so the
  // identity survives without %w.
  Error twice = Errorf("outer {}: {}", 7, wrapped);
  EXPECT_EQ(twice.Message(), "outer 7: failed to connect: test sentinel");
  EXPECT_TRUE(Is(twice, ErrTestSentinel));
  EXPECT_FALSE(Is(twice, ErrOther));
  EXPECT_FALSE(Is(Error("test sentinel"), ErrTestSentinel)) << "identity, not text, decides";
  // An error may carry its own text in place of the sentinel's and still be matched by the
  // sentinel's identity.
  Error custom(ErrTestSentinel, "unknown_command:FOO");
  EXPECT_TRUE(Is(custom, ErrTestSentinel));

  // Join puts one message per line. Is has to search the joined members too: ErrOther sits inside
  // a wrap in the second one.
  Error joined = Error::Join({Error("a"), Wrap("b: %w", Error(ErrOther))});
  EXPECT_EQ(joined.Message(), "a\nb: other");
  EXPECT_TRUE(Is(joined, ErrOther));
  EXPECT_EQ(fmt::format("{}", joined), "a\nb: other");
}

// The system errors callers decide on carry their identity; the text stays
// the system's own.
TEST(Error, ErrnoIdentities) {
  struct Case {
    int err;
    // A null id says that the errno has no identity callers can test for; ENOENT is the case for
    // that.
    const ErrorId* id;
    std::string text;
  };
  for (const auto& tc : std::vector<Case>{{ECONNREFUSED, &ErrConnectionRefused, "connection refused"},
                                          {EADDRINUSE, &ErrAddressInUse, "address already in use"},
                                          {ECONNRESET, &ErrConnectionLost, "connection reset by peer"},
                                          {EPIPE, &ErrConnectionLost, "broken pipe"},
                                          {ENOENT, nullptr, "no such file or directory"}}) {
    Error err = ErrnoError(tc.err);
    EXPECT_EQ(err.Message(), tc.text);
    // Compares addresses: Id() has to return the very constant named in the table. ECONNRESET and
    // EPIPE both map to ErrConnectionLost.
    EXPECT_EQ(err.Id(), tc.id) << tc.text;
    if (tc.id) {
      EXPECT_TRUE(Is(Wrap("dial: %w", err), *tc.id));
    }
  }
}

// Cancellation reaches derived contexts, waiters and callbacks.
TEST(Context, CancelPropagates) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  int calls = 0;
  // The registration has to stay in a variable, since destroying it would remove the callback
  // before the cancel.
  auto reg = child.OnDone([&] { ++calls; });
  std::thread waiter([&] { child.Wait(); });
  EXPECT_FALSE(child.Done());
  // Cancelling the parent runs its callbacks on this thread, and one of them cancels the child.
  // The child's callback has therefore run by the time this returns, and a plain int is enough for
  // the count.
  cancel();
  // The join returns only if the cancel woke the blocked Wait; a lost wake-up would show as a hang
  // here.
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  // The child already holds a reason, so its Cancel returns before touching any callback.
  cancelChild();  // no second call
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once.
  auto late = child.OnDone([&] { ++calls; });
  // The callback ran inside OnDone itself, on this thread, so the count is up without another
  // cancel.
  EXPECT_EQ(calls, 2);
}

// Deadlines fire by themselves and the earlier one wins.
TEST(Context, Deadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  // Ten seconds from now is later than the inherited 30ms deadline, so this context keeps the
  // parent's deadline and is ended through the parent.
  auto [later, cancelLater] = Context::WithTimeout(ctx, 10s);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  // Atomic because the callback runs on the timer thread while this one polls the flag.
  std::atomic<bool> fired{false};
  auto reg = later.OnDone([&] { fired = true; });
  // Five seconds only bounds a failing run; the wait normally ends after about 30ms.
  EXPECT_TRUE(later.WaitFor(5s));
  // The child takes over the parent's reason, so it reports the exceeded deadline and not a
  // cancellation.
  EXPECT_TRUE(Is(*later.Err(), ErrDeadlineExceeded));
  // Waiters wake as soon as the context ends; callbacks run just after.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // A deadline that has already passed ends the context inside WithDeadline, without going through
  // the timer, so Done holds at once.
  auto [past, cancelPast] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  // A dropped registration is never called.
  auto [c2, cancel2] = Context::WithCancel(Context::Background());
  bool called = false;
  { auto r = c2.OnDone([&] { called = true; }); }
  // The registration went out of scope in the block above, which removed the callback before this
  // cancel looks for any to run.
  cancel2();
  EXPECT_FALSE(called);
}

// Dropping a registration waits for its callback when that is running on
// another thread, so the callback never outlives what it captured.
TEST(Context, ResetWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Both flags are shared between the cancelling thread, which runs the callback, and this one.
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The thread gets its own copy of the cancel function, and the callback runs on that thread.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The spin above makes sure the callback has begun. It still sleeps for 50ms, so finished can be
  // true right after this call only if Reset waited for the callback to return.
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// WaitGroup waits for its tasks, or gives up with the context's error.
TEST(WaitGroup, WaitWithContext) {
  WaitGroup wg;
  // One task is counted and not yet done, so the first wait can end only by the 20ms timeout.
  wg.Add();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto r = wg.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // Done may come before or after the second Wait begins; the wait has to succeed in either order.
  // The failed wait earlier must not have changed the count.
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.Wait(Context::Background()));
  t.join();
}

// Wait returns once every task has returned, tasks started by tasks while
// it waits included.
TEST(ThreadGroup, WaitJoinsEveryTask) {
  ThreadGroup group;
  std::atomic<int> done{0};
  std::promise<void> go;
  // A shared future lets all four tasks wait for the one promise; each task captures its own copy.
  std::shared_future<void> started = go.get_future().share();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Go([&, started] {
      // Holds the tasks back until the opener thread fires, so that the inner tasks can be added
      // while Wait is already blocking.
      started.wait();
      auto inner = group.Go([&] { ++done; });
      EXPECT_TRUE(inner) << inner.error().Message();
      ++done;
    }));
  }
  // The release comes from another thread because this one goes straight into Wait, which could
  // not return while the tasks are held.
  std::thread opener([&] { go.set_value(); });
  group.Wait();
  // Four outer tasks each start one inner task, and each of them adds one: 4 + 4 = 8. A Wait that
  // covered only the tasks present when it began could return with less.
  EXPECT_EQ(done.load(), 8);
  opener.join();
  // The group serves again after a Wait.
  ASSERT_TRUE(group.Go([&] { ++done; }));
  group.Wait();
  EXPECT_EQ(done.load(), 9);
}

// A bounded wait gives up with the context's error while a task runs, and
// succeeds once it has returned; the group still owns the thread meanwhile.
TEST(ThreadGroup, WaitWithContext) {
  ThreadGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task stays blocked until the promise is set, while the next one returns at once. One
  // finished task must not be enough for the bounded wait to succeed.
  ASSERT_TRUE(group.Go([released] { released.wait(); }));
  ASSERT_TRUE(group.Go([] {}));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto r = group.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  std::thread opener([&] { release.set_value(); });
  // The same group can be waited on again after a wait that gave up; this one has no deadline and
  // ends when the released task returns.
  EXPECT_TRUE(group.Wait(Context::Background()));
  opener.join();
}

// The waiter hands a signal sent to the process to its callback once; one
// that is destroyed without a signal ends its wait and never calls back.
TEST(SignalWaiter, TakesTheSignalOrEndsWithout) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 would end the process by default, so it is blocked before the waiter starts; new
  // threads inherit this mask. A blocked signal stays pending until some thread takes it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  {
    std::atomic<int> calls{0}, got{0};
    std::promise<void> called;
    auto waiter = SignalWaiter::Start(usr1, [&](int sig) {
      got = sig;
      // The promise may be set only once, as a second set_value would throw; a repeated callback
      // shows up in the count instead.
      if (++calls == 1) called.set_value();
    });
    ASSERT_TRUE(waiter) << waiter.error().Message();
    // Sent to the process and not to one thread, so any thread waiting for the signal may take it.
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
    // Ends the waiter before the counters are read and before the locals its callback refers to go
    // out of scope.
    waiter->reset();
    EXPECT_EQ(got.load(), SIGUSR1);
    EXPECT_EQ(calls.load(), 1);
  }
  {
    std::atomic<int> calls{0};
    auto waiter = SignalWaiter::Start(usr1, [&](int) { ++calls; });
    ASSERT_TRUE(waiter) << waiter.error().Message();
    // No signal was sent, so this has to end a wait that is still in progress; if it could not,
    // the test would hang here.
    waiter->reset();
    EXPECT_EQ(calls.load(), 0);
  }
  // Nothing was left pending for this thread to take.
  sigset_t pending;
  // A signal left pending would be delivered as soon as the old mask is restored below and would
  // end the test process.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGUSR1), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Quoting follows Go's %q.
std::atomic<int> threadFailures{0};

// An exception that escapes a guarded thread is logged and reported to the
// process's handler instead of ending the process; a body that returns
// reports nothing.
TEST(GuardThread, ReportsWhatEndedTheThread) {
  // mkstemp replaces the six X characters in place, so the path has to be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/guard-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int previous = SetLogFd(fd);
  // The counter lives at namespace scope, so the handler needs no captures.
  SetThreadFailureHandler([] { threadFailures.fetch_add(1); });
  // Each thread is joined before the next one starts, which keeps the handler changes and the log
  // writes in a fixed order.
  std::thread([] { GuardThread("worker", [] { throw std::runtime_error("boom"); }); }).join();
  std::thread([] { GuardThread("quiet", [] {}); }).join();
  // With no handler set, the next failure is still logged but not counted, which is why the count
  // below is 1 after two throws.
  SetThreadFailureHandler(nullptr);
  // An int is not derived from std::exception and has no what(), so the log has to say "unknown
  // exception".
  std::thread([] { GuardThread("worker", [] { throw 7; }); }).join();
  // The old descriptor goes back in before the temporary one is closed, so later log lines do not
  // go to a closed descriptor.
  SetLogFd(previous);
  ::close(fd);
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  EXPECT_EQ(threadFailures.load(), 1);
  EXPECT_NE(log.find("worker ended by an exception: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("worker ended by an exception: unknown exception"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
}

TEST(Text, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {";;", R"(";;")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"a\xc2\xa0" "b\xe3\x80\x80", R"("a\u00a0b\u3000")"},
      // Overlong forms, surrogates, cut sequences: each byte escaped.
      {"\xc0\xaf\xed\xa0\x80\xe4\xb8", R"("\xc0\xaf\xed\xa0\x80\xe4\xb8")"},
      {"\xf0\x9f\x98\x80\xf3\xb0\x80\x80", "\"\xf0\x9f\x98\x80\\U000f0000\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Quote(in), want);
  }
  // Elements are joined by a single space and not quoted, and an empty list still prints its
  // brackets.
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

// Durations print with the unit that fits, truncating milliseconds.
TEST(Time, FormatDuration) {
  // The unit is chosen before rounding: 59990ms is under a minute, so it stays in seconds and
  // rounds to "60.0s", and 3599s gives "60.0m". Below a second the value is cut, not rounded, so
  // 999999ns is "0ms".
  const std::pair<Nanos, std::string> cases[] = {
      {Nanos(999999), "0ms"},     {1500us, "1ms"},       {999ms, "999ms"},     {1s, "1.0s"},
      {1500ms, "1.5s"},           {59990ms, "60.0s"},    {60s, "1.0m"},        {90s, "1.5m"},
      {3599s, "60.0m"},           {3600s, "1.0h"},       {5400s, "1.5h"},      {Nanos(0), "0ms"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDurationOneDecimal(d), want);
  }
}

// Durations as Go writes them, as PROXY EXEC reports a page's execution time.
TEST(Time, FormatGoDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Zero units below the largest are kept ("1h0m0s"), while trailing zeros of a fraction are
  // dropped. The last case is the lowest 64-bit value, whose magnitude has no positive counterpart
  // in the same type, so simply negating it would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {2250ms, "2.25s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatGoDuration(tc.d), tc.want);
  }
}

// Duration texts in Go's syntax.
TEST(Time, ParseDuration) {
  // Parts add up and may have fractions: "1h0.5m" is 3600s + 30s = 3630s. The micro sign is given
  // as its UTF-8 bytes, and "0" is accepted without a unit.
  const std::pair<std::string, Nanos> ok[] = {
      {"5m", 5min}, {"1h30m", 90min}, {"2.5s", 2500ms}, {"300ms", 300ms}, {"-1s", -1s},
      {"1us", 1us}, {"1\xc2\xb5s", 1us}, {"0", Nanos(0)}, {"1h0.5m", 3630s},
  };
  for (const auto& [text, want] : ok) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, want);
  }
  // A number other than zero needs a unit, a unit needs a number, and only one sign may lead. In
  // "1.s5" the trailing 5 has no unit.
  for (std::string bad : {"", "5", "m", "5x", "1.s5", "--1s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad));
  }
}

// RFC 3339 in and out, and the time-or-duration rule.
TEST(Time, RFC3339) {
  auto t = ParseRFC3339("2024-05-01T12:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time_since_epoch(), Nanos(1714564800LL * 1000000000LL));
  auto off = ParseRFC3339("2024-05-01T14:00:00.5+02:00");
  ASSERT_TRUE(off);
  // 14:00:00.5 at +02:00 is 12:00:00.5 in UTC, half a second after the first time.
  EXPECT_EQ(*off - *t, 500ms);
  auto bad = ParseRFC3339("yesterday");
  ASSERT_FALSE(bad);
  // The message follows Go's time package, which quotes the whole layout and then the layout
  // element that did not match.
  EXPECT_EQ(bad.error().Message(),
            R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");
  auto noZone = ParseRFC3339("2024-05-01T12:00:00");
  ASSERT_FALSE(noZone);
  // The text ends where the zone should start, so the unparsed rest is empty.
  EXPECT_THAT(noZone.error().Message(), ::testing::EndsWith(R"(cannot parse "" as "Z07:00")"));
  // 2023 is not a leap year, so the day has to be checked against the month and the year.
  EXPECT_FALSE(ParseRFC3339("2023-02-29T00:00:00Z"));

  ::setenv("TZ", "UTC", 1);
  // Makes the C library read the TZ value just set, so that the expected texts can end in Z
  // whatever zone the machine uses.
  tzset();
  // Trailing zeros of the fraction are dropped, so 120ms prints as .12, and a whole second prints
  // no fraction.
  EXPECT_EQ(FormatRFC3339Nano(*t + 120ms), "2024-05-01T12:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");

  auto before = Now();
  auto fiveAgo = ParseTimeOrDuration("5m");
  ASSERT_TRUE(fiveAgo);
  // The clock was read just before parsing, so the difference is 300s less the time between the
  // two readings; one second of tolerance covers that.
  EXPECT_NEAR(std::chrono::duration<double>(before - *fiveAgo).count(), 300, 1);
  EXPECT_EQ(*ParseTimeOrDuration("2024-05-01T12:00:00Z"), *t);
  EXPECT_FALSE(ParseTimeOrDuration("word"));
}

// A zero Count is omitted, so a default Inner encodes as {}.
struct Inner {
  int64_t Count = 0;
  static constexpr auto kFields = std::make_tuple(Field("count", &Inner::Count, kOmitEmpty));
};
// The order in kFields sets the order of the output. Name and Nested have no kOmitEmpty and are
// written even when empty.
struct Sample {
  std::string Name;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::vector<int> Codes;
  Inner Nested;
  static constexpr auto kFields =
      std::make_tuple(Field("name", &Sample::Name), Field("flag", &Sample::Flag, kOmitEmpty),
                      Field("tags", &Sample::Tags, kOmitEmpty), Field("codes", &Sample::Codes, kOmitEmpty),
                      Field("nested", &Sample::Nested));
};

// Records encode in field order, omit empty fields, and decode with clear
// type errors.
TEST(Record, EncodeDecode) {
  EXPECT_EQ(EncodeJSON(Sample{}), R"({"name":"","nested":{}})");
  Sample s{"x", true, {"a"}, {200, 404}, {3}};
  EXPECT_EQ(EncodeJSON(s), R"({"name":"x","flag":true,"tags":["a"],"codes":[200,404],"nested":{"count":3}})");
  auto back = DecodeJSON<Sample>(EncodeJSON(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Codes, s.Codes);
  EXPECT_EQ(back->Nested.Count, 3);
  // The unknown key "extra" is skipped, and null for a bool is accepted without an error.
  auto unknown = DecodeJSON<Sample>(R"({"name":"y","extra":1,"flag":null})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Name, "y");
  auto wrong = DecodeJSON<Sample>(R"({"codes":[1,"x"]})");
  ASSERT_FALSE(wrong);
  // The bad element is the second of the array, but the error names just the field, without an
  // index.
  EXPECT_EQ(wrong.error().Message(), "json: cannot unmarshal string into field codes of type integer");
  auto nested = DecodeJSON<Sample>(R"({"nested":{"count":1.5}})");
  ASSERT_FALSE(nested);
  // A field inside a nested record is named by its dotted path, and a number with a fraction is
  // refused for an integer.
  EXPECT_EQ(nested.error().Message(), "json: cannot unmarshal number into field nested.count of type integer");
  EXPECT_FALSE(DecodeJSON<Sample>("{"));
}

// Ref and Always differ in kOmitEmpty: a null Ref disappears from the output, while a null Always
// is written as null.
struct Timed {
  SysTime At;
  SysTime Seen;
  Nanos Took{0};
  std::shared_ptr<const Inner> Ref;
  std::shared_ptr<Inner> Always;
  std::optional<SysTime> Since;
  std::map<std::string, Inner> Named;
  std::map<std::string, std::string> Headers;
  int Small = 0;
  int64_t Big = 0;
  static constexpr auto kFields = std::make_tuple(
      Field("at", &Timed::At), Field("seen", &Timed::Seen, kOmitEmpty), Field("took", &Timed::Took),
      Field("ref", &Timed::Ref, kOmitEmpty), Field("always", &Timed::Always), Field("since", &Timed::Since, kOmitEmpty),
      Field("named", &Timed::Named, kOmitEmpty), Field("headers", &Timed::Headers), Field("small", &Timed::Small),
      Field("big", &Timed::Big));
};

// Times, durations, pointers, optionals and maps encode, omit and decode
// back; the zero time survives a round trip.
TEST(Record, TimesPointersAndMaps) {
  ::setenv("TZ", "UTC", 1);
  tzset();
  // A default SysTime is written as year 1, not as the clock's epoch of 1970. At shows it, and
  // Seen, equally zero, is omitted.
  EXPECT_EQ(EncodeJSON(Timed{}),
            R"({"at":"0001-01-01T00:00:00Z","took":0,"always":null,"headers":{},"small":0,"big":0})");

  Timed t;
  t.At = *ParseRFC3339("2024-05-01T12:00:00.25Z");
  t.Seen = t.At + 1s;
  t.Took = 1500ms;
  t.Ref = std::make_shared<Inner>(Inner{7});
  // A pointer to a default Inner is not empty, so it encodes as {} and not as null.
  t.Always = std::make_shared<Inner>();
  t.Since = t.At;
  // Given as b, a but written as a, b, because std::map iterates in key order.
  t.Named = {{"b", Inner{2}}, {"a", Inner{}}};
  t.Headers = {{"Accept", "text/html"}};
  // 2^40 does not fit in 32 bits, so a narrowing on either way through JSON would show.
  t.Big = int64_t{1} << 40;
  std::string text = EncodeJSON(t);
  EXPECT_EQ(text,
            R"({"at":"2024-05-01T12:00:00.25Z","seen":"2024-05-01T12:00:01.25Z","took":1500000000,"ref":{"count":7},)"
            R"("always":{},"since":"2024-05-01T12:00:00.25Z","named":{"a":{},"b":{"count":2}},)"
            R"("headers":{"Accept":"text/html"},"small":0,"big":1099511627776})");
  auto back = DecodeJSON<Timed>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->At, t.At);
  EXPECT_EQ(back->Took, t.Took);
  // Checked with ASSERT since the lines below dereference these pointers and the optional.
  ASSERT_TRUE(back->Ref && back->Always && back->Since);
  EXPECT_EQ(back->Ref->Count, 7);
  EXPECT_EQ(*back->Since, t.At);
  EXPECT_EQ(back->Named.at("b").Count, 2);
  EXPECT_EQ(back->Headers, t.Headers);
  EXPECT_EQ(back->Big, t.Big);
  // Encoding the decoded record again also covers the fields not compared one by one, such as Seen
  // and Always.
  EXPECT_EQ(EncodeJSON(*back), text);

  // Keys that are absent leave their fields at the defaults without an error, and null leaves a
  // pointer or an optional empty.
  auto zero = DecodeJSON<Timed>(R"({"at":"0001-01-01T00:00:00Z","ref":null,"since":null})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->At, SysTime{});
  EXPECT_FALSE(zero->Ref);
  EXPECT_FALSE(zero->Since);
}

// Wrong kinds of values and integers that do not fit are refused, naming
// the field; a malformed time gives the time parser's error.
TEST(Record, DecodeErrorsOfNewFieldTypes) {
  struct Case {
    std::string json, want;
  };
  // A duration is read only as an integer, so "1s" is refused. 3000000000 is above the int maximum
  // of 2147483647, and 18446744073709551615 is above that of int64_t. For a map of records the
  // path leaves out the key: named.count, not named.a.count.
  const Case cases[] = {
      {R"({"at":5})", "json: cannot unmarshal number into field at of type string"},
      {R"({"at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"took":"1s"})", "json: cannot unmarshal string into field took of type integer"},
      {R"({"ref":[]})", "json: cannot unmarshal array into field ref of type object"},
      {R"({"since":true})", "json: cannot unmarshal bool into field since of type string"},
      {R"({"headers":{"a":1}})", "json: cannot unmarshal number into field headers of type string"},
      {R"({"named":{"a":{"count":"x"}}})", "json: cannot unmarshal string into field named.count of type integer"},
      {R"({"headers":[]})", "json: cannot unmarshal array into field headers of type object"},
      {R"({"small":3000000000})", "json: cannot unmarshal number into field small of type integer"},
      {R"({"small":-3000000000})", "json: cannot unmarshal number into field small of type integer"},
      {R"({"big":1e30})", "json: cannot unmarshal number into field big of type integer"},
      {R"({"big":18446744073709551615})", "json: cannot unmarshal number into field big of type integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = DecodeJSON<Timed>(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The lowest int still fits, and 2e3 is taken for an integer field because its value is whole,
  // unlike the 1.5 refused for Inner's count.
  auto whole = DecodeJSON<Timed>(R"({"small":-2147483648,"big":2e3})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Small, -2147483648);
  EXPECT_EQ(whole->Big, 2000);
}

// Absent-able fields publish their inner schema, nullable.
TEST(Record, SchemaOfNewFieldTypes) {
  auto props = JsonSchema<Timed>()["properties"];
  EXPECT_EQ(props["at"], nlohmann::ordered_json({{"type", "string"}}));
  EXPECT_EQ(props["took"], nlohmann::ordered_json({{"type", "integer"}}));
  // An optional or a pointer turns the type into a pair with "null", while plain fields such as at
  // keep a single type.
  EXPECT_EQ(props["since"]["type"], nlohmann::ordered_json::array({"string", "null"}));
  EXPECT_EQ(props["ref"]["type"], nlohmann::ordered_json::array({"object", "null"}));
  EXPECT_EQ(props["ref"]["properties"]["count"]["type"], "integer");
  // A map publishes the schema of its values under additionalProperties, since its keys are not
  // known in advance.
  EXPECT_EQ(props["named"]["additionalProperties"]["type"], "object");
}

// Sets an object of free keys, a list of such objects and an arbitrary JSON value side by side, to
// show how their encodings and schemas differ.
struct FreeForm {
  JsonObject Data;
  std::vector<JsonObject> Events;
  nlohmann::json Any;
  static constexpr auto kFields = std::make_tuple(Field("data", &FreeForm::Data), Field("events", &FreeForm::Events),
                                                  Field("any", &FreeForm::Any, kOmitEmpty));
};

// Objects of any keys are written as they are, read only from objects, and
// published as any object, where a plain JSON field is any value.
TEST(Record, JsonObjects) {
  FreeForm f;
  // The key z comes before a on purpose: ordered_json keeps insertion order, where a plain
  // nlohmann::json would sort the keys.
  f.Data = nlohmann::ordered_json{{"z", 1}, {"a", {{"b", true}}}};
  f.Events = {nlohmann::ordered_json::object()};
  std::string text = EncodeJSON(f);
  EXPECT_EQ(text, R"({"data":{"z":1,"a":{"b":true}},"events":[{}]})");
  // A default JsonObject is an empty object and not null, and the null Any is omitted.
  EXPECT_EQ(EncodeJSON(FreeForm{}), R"({"data":{},"events":[]})");
  auto back = DecodeJSON<FreeForm>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data.Value["a"]["b"], true);
  ASSERT_EQ(back->Events.size(), 1u);
  // Reads the error straight from the temporary result, which relies on the decode having failed.
  EXPECT_EQ(DecodeJSON<FreeForm>(R"({"data":[1]})").error().Message(),
            "json: cannot unmarshal array into field data of type object");
  EXPECT_EQ(DecodeJSON<FreeForm>(R"({"events":[1]})").error().Message(),
            "json: cannot unmarshal number into field events of type object");
  // The empty schema {} puts no limit on the value, unlike {"type":"object"} for the other two.
  EXPECT_EQ(JsonSchema<FreeForm>()["properties"].dump(),
            R"({"data":{"type":"object"},"events":{"type":"array","items":{"type":"object"}},"any":{}})");
}

}  // namespace
}  // namespace zelk
