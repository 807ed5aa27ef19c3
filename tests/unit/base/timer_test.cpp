// The worker thread and the timer: thread identity, tick delivery in every notification mode,
// pacing, disabling and error handling. Deadlines are generous; only robust bounds are asserted.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/qvnBase_Helpers.h"
#include "base/qvnWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/SyncObjs.h"
#include "support/TestSupport.h"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Pumps the main-thread queue until pred holds or timeoutMs passes.
bool PumpUntil(const std::function<bool()>& pred, long long timeoutMs) {
  auto start = Clock::now();
  while (!pred()) {
    if (MsSince(start) > timeoutMs) return false;
    CheckSynchronize(10);
  }
  return true;
}

// The test's thread is the main thread: ticks in the main-thread modes reach it through
// CheckSynchronize.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitMainThread(); }
  void TearDown() override { DoneMainThread(); }
};

struct TickLog {
  std::mutex Mutex;
  std::vector<Clock::time_point> Times;
  std::atomic<int> Count{0};
  std::atomic<int> WrongThread{0};
  std::atomic<int> NotExecuting{0};
  void Add() {
    std::lock_guard<std::mutex> g(Mutex);
    Times.push_back(Clock::now());
    ++Count;
  }
};

class RecordingThread : public TqvnIdThread {
 public:
  RecordingThread() : TqvnIdThread(true, false) {}
  ~RecordingThread() override { TerminateAndWait(); }
  std::atomic<int64_t> SeenTid{0};
  std::atomic<bool> SeenCurrent{false};
  TEvent Ran;

 protected:
  void Run() override {
    TqvnIdThread::Run();
    SeenTid = static_cast<int64_t>(::syscall(SYS_gettid));
    SeenCurrent = IsCurrentThread();
    Ran.SetEvent();
  }
};

}  // namespace

TEST(IdThread, KnowsItsOwnThread) {
  RecordingThread t;
  EXPECT_EQ(t.ThreadId(), 0) << "0 until the thread runs";
  EXPECT_FALSE(t.IsCurrentThread());
  EXPECT_TRUE(t.CreatedSuspended());
  t.SetDebugName("HeartBeat");
  EXPECT_EQ(t.DebugName(), "HeartBeat");
  t.Start();
  ASSERT_EQ(t.Ran.WaitFor(5000), wrSignaled);
  t.WaitFor();
  EXPECT_TRUE(t.SeenCurrent.load()) << "true inside its own thread";
  EXPECT_EQ(t.ThreadId(), t.SeenTid.load());
  EXPECT_NE(t.ThreadId(), static_cast<int64_t>(::syscall(SYS_gettid)));
  EXPECT_FALSE(t.IsCurrentThread()) << "false on the caller's thread";
}

TEST_F(TimerTest, Defaults) {
  TqvnTimer timer;
  EXPECT_EQ(timer.Interval(), 60000);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.NotifyEvents(), neNoSync);
  EXPECT_FALSE(timer.IsExecuting());
  EXPECT_EQ(timer.ThreadId(), 0) << "created stopped: starts on Enabled";
}

TEST_F(TimerTest, TicksReachTheThreadOfEachMode) {
  struct Case {
    const char* name;
    TwsNotifyEvent mode;
    bool onMainThread;
  };
  const auto mainId = std::this_thread::get_id();
  for (const Case& c : {Case{"neNoSync", neNoSync, false}, Case{"neAsynchronous", neAsynchronous, true},
                        Case{"neSynchronous", neSynchronous, true}}) {
    TickLog log;
    TqvnTimer timer;
    timer.SetInterval(100);
    timer.SetNotifyEvents(c.mode);
    timer.OnTimer = [&](TObject* Sender) {
      if (Sender != &timer) ++log.WrongThread;
      bool onMain = std::this_thread::get_id() == mainId;
      if (onMain != c.onMainThread || timer.IsCurrentThread() == c.onMainThread) ++log.WrongThread;
      if (!timer.IsExecuting()) ++log.NotExecuting;
      log.Add();
    };
    timer.SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return log.Count >= 2; }, 5000)) << c.name;
    EXPECT_EQ(log.WrongThread.load(), 0) << c.name;
    EXPECT_EQ(log.NotExecuting.load(), 0) << c.name;
    EXPECT_FALSE(timer.IsExecuting()) << c.name;
  }
}

TEST_F(TimerTest, PacedByTheIntervalInHundredMillisecondSteps) {
  TickLog log;
  TqvnTimer timer;
  timer.SetInterval(250);
  timer.OnTimer = [&](TObject*) { log.Add(); };
  auto enabledAt = Clock::now();
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return log.Count >= 3; }, 5000));
  timer.SetEnabled(false);
  std::lock_guard<std::mutex> g(log.Mutex);
  // 250 ms rounds up to three 100 ms steps: no tick may come sooner than that.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(log.Times[0] - enabledAt).count(), 295);
  for (size_t i = 1; i < log.Times.size(); ++i)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(log.Times[i] - log.Times[i - 1]).count(), 295);
}

TEST_F(TimerTest, SettingsMadeBeforeEnablingApplyToTheFirstPass) {
  // A long default interval would hold the first tick back by a minute; the owner's setting
  // must already be in effect when the thread reads it.
  TickLog log;
  TqvnTimer timer;
  timer.OnTimer = [&](TObject*) { log.Add(); };
  timer.SetInterval(0);  // ticks at once
  timer.SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return log.Count >= 1; }, 3000));
}

TEST_F(TimerTest, DisabledWhileWaitingStopsWithoutTicking) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TickLog log;
    auto timer = std::make_unique<TqvnTimer>();
    timer->SetInterval(400);
    timer->SetNotifyEvents(mode);
    timer->OnTimer = [&](TObject*) { log.Add(); };
    timer->SetEnabled(true);
    timer->SetEnabled(false);
    EXPECT_FALSE(timer->Enabled());
    // Well past the interval: no tick arrives.
    EXPECT_FALSE(PumpUntil([&] { return log.Count > 0; }, 900)) << mode;
    // The thread has ended: destruction does not wait a whole interval.
    auto t = Clock::now();
    timer.reset();
    EXPECT_LT(MsSince(t), 1000) << mode;
  }
  // Enabling again does not bring a terminated timer back.
  TickLog log;
  TqvnTimer timer;
  timer.SetInterval(0);
  timer.OnTimer = [&](TObject*) { log.Add(); };
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return log.Count > 0; }, 3000));
  timer.SetEnabled(false);
  timer.WaitFor();
  int after = log.Count;
  timer.SetEnabled(true);
  EXPECT_FALSE(PumpUntil([&] { return log.Count > after; }, 300)) << "no tick after re-enabling";
}

TEST_F(TimerTest, ErrorEndsThePassNotTheTimer) {
  struct Case {
    const char* name;
    TwsNotifyEvent mode;
    bool handler;
  };
  for (const Case& c : {Case{"neNoSync with OnException", neNoSync, true}, Case{"neNoSync unhandled", neNoSync, false},
                        Case{"neSynchronous with OnException", neSynchronous, true},
                        Case{"neSynchronous unhandled", neSynchronous, false},
                        Case{"neAsynchronous with OnException", neAsynchronous, true}}) {
    std::atomic<int> ticks{0}, errors{0}, handlerNotExecuting{0};
    std::mutex m;
    std::string lastError;
    TqvnTimer timer;
    timer.SetInterval(100);
    timer.SetNotifyEvents(c.mode);
    timer.OnTimer = [&](TObject*) {
      if (++ticks == 1) throw Exception("tick failed");
    };
    if (c.handler)
      timer.OnException = [&](TObject* Sender, const std::exception& E) {
        if (Sender != &timer || !timer.IsExecuting()) ++handlerNotExecuting;
        std::lock_guard<std::mutex> g(m);
        lastError = E.what();
        ++errors;
      };
    timer.SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }, 5000)) << c.name << ": the next passes run normally";
    EXPECT_EQ(errors.load(), c.handler ? 1 : 0) << c.name;
    EXPECT_EQ(handlerNotExecuting.load(), 0) << c.name;
    if (c.handler) {
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(lastError, "tick failed") << c.name;
    }
    EXPECT_FALSE(timer.IsExecuting()) << c.name;
  }
}

TEST_F(TimerTest, UnhandledErrorOfAQueuedTickReachesTheMainThread) {
  std::atomic<int> ticks{0};
  TqvnTimer timer;
  timer.SetInterval(100);
  timer.SetNotifyEvents(neAsynchronous);
  timer.OnTimer = [&](TObject*) {
    if (++ticks == 1) throw Exception("queued tick failed");
  };
  timer.SetEnabled(true);
  std::string caught;
  auto start = Clock::now();
  while (ticks < 3 && MsSince(start) < 5000) {
    try {
      CheckSynchronize(10);
    } catch (const Exception& e) {
      caught = e.Message();
    }
  }
  EXPECT_EQ(caught, "queued tick failed");
  EXPECT_GE(ticks.load(), 3) << "the timer went on";
  EXPECT_FALSE(timer.IsExecuting());
}

TEST_F(TimerTest, IntervalChangeTakesEffectFromTheNextPass) {
  TickLog log;
  TqvnTimer timer;
  timer.SetInterval(100);
  timer.OnTimer = [&](TObject*) {
    log.Add();
    timer.SetInterval(60000);  // the pass under way is not affected, the next ones are
  };
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return log.Count >= 1; }, 3000));
  EXPECT_FALSE(PumpUntil([&] { return log.Count >= 2; }, 500));
}

TEST_F(TimerTest, DestroyedOnTheMainThreadDuringSynchronousTicks) {
  // The timer thread blocks in a synchronous tick that only this thread can serve; destroying
  // the timer here must still finish.
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<TqvnTimer>();
  timer->SetInterval(0);
  timer->SetNotifyEvents(neSynchronous);
  timer->OnTimer = [&](TObject*) { ++ticks; };
  timer->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 2; }, 3000));
  auto t = Clock::now();
  timer.reset();
  EXPECT_LT(MsSince(t), 5000);
  int after = ticks;
  CheckSynchronize(50);
  EXPECT_EQ(ticks.load(), after) << "nothing runs after destruction";
}

TEST(TimerWithoutMainThread, MainThreadModesTickOnTheTimerThread) {
  // Loaded as a library: nobody pumps a main thread, so the tick runs where it is produced.
  ASSERT_FALSE(IsMainThreadInstalled());
  std::atomic<int> onTimerThread{0};
  TqvnTimer timer;
  timer.SetInterval(100);
  timer.SetNotifyEvents(neSynchronous);
  timer.OnTimer = [&](TObject*) {
    if (timer.IsCurrentThread()) ++onTimerThread;
  };
  timer.SetEnabled(true);
  EXPECT_TRUE(test::WaitUntil([&] { return onTimerThread >= 2; }, 5000));
}

TEST_F(TimerTest, QueuedTicksDoNotOutliveTheTimer) {
  // Ticks already taken off the main-thread queue in the same batch as a call that destroys the
  // timer must not reach it.
  std::atomic<int> wakes{0};
  InitMainThread([&] { ++wakes; });
  std::atomic<int> ticks{0};
  bool destroyed = false;
  int ticksAtDestruction = -1;
  auto* timer = new TqvnTimer;
  timer->SetInterval(0);
  timer->SetNotifyEvents(neAsynchronous);
  timer->OnTimer = [&](TObject*) { ++ticks; };
  timer->SetEnabled(true);
  std::thread poster([&] {
    TThread::Queue([&] {
      ticksAtDestruction = ticks;
      delete timer;
      destroyed = true;
    });
  });
  poster.join();
  int queuedSoFar = wakes;
  // The timer queues more ticks behind the destroying call.
  ASSERT_TRUE(test::WaitUntil([&] { return wakes > queuedSoFar + 2; }, 5000));
  ASSERT_TRUE(PumpUntil([&] { return destroyed; }, 5000));
  CheckSynchronize(20);
  EXPECT_EQ(ticks.load(), ticksAtDestruction);
}
