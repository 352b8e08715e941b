// Host threads, and mutex and semaphore words used zero-filled under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kthrlib/kthrlib_control.h"

namespace {

TEST(HostMutex, ZeroFilledWordSerialisesIncrements) {
  KMutex mutex = 0;  // never created
  int64_t counter = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        kthr_MutexLock(&mutex);
        counter = counter + 1;  // a plain read-modify-write: lost updates without the lock
        kthr_MutexUnlock(&mutex);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(mutex, 0u);
}

TEST(HostMutex, CreateMakesAnyWordUnlocked) {
  KMutex mutex = 1;  // what a fresh request holds before its lock is made
  kthr_MutexCreate(&mutex);
  kthr_MutexLock(&mutex);
  kthr_MutexUnlock(&mutex);
  kthr_MutexDestroy(&mutex);
  EXPECT_EQ(mutex, 0u);
}

TEST(HostSemaphore, ProducersAndConsumersPassEveryItem) {
  KSemaphore filled = 0;  // never created: holds 0
  KMutex queueLock = 0;
  std::vector<int> queue;
  constexpr int kProducers = 3, kConsumers = 3, kItems = 5000;
  std::atomic<int64_t> consumedSum{0};
  std::vector<std::thread> threads;
  threads.reserve(kProducers + kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kItems; ++i) {
        kthr_MutexLock(&queueLock);
        queue.push_back(p * kItems + i);
        kthr_MutexUnlock(&queueLock);
        kthr_SemaphoreRelease(&filled);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        kthr_SemaphoreAcquire(&filled);
        kthr_MutexLock(&queueLock);
        ASSERT_FALSE(queue.empty()) << "acquired a count with nothing released";
        int item = queue.back();
        queue.pop_back();
        kthr_MutexUnlock(&queueLock);
        consumedSum += item;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const int64_t n = int64_t{kProducers} * kItems;
  EXPECT_EQ(consumedSum.load(), n * (n + 1) / 2);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(filled, 0u);
}

// Several threads asleep on one word: a release that clears the sleeper flag
// must leave none of them asleep while counts are there to take.
TEST(HostSemaphore, EverySleeperIsWokenForItsCount) {
  constexpr int kSleepers = 4;
  struct Shared {
    KSemaphore word = 0;
    std::atomic<int> through{0};
  };
  for (int round = 0; round < 50; ++round) {
    auto shared = std::make_shared<Shared>();
    std::vector<std::thread> sleepers;
    sleepers.reserve(kSleepers);
    for (int t = 0; t < kSleepers; ++t) {
      sleepers.emplace_back([shared] {
        kthr_SemaphoreAcquire(&shared->word);
        ++shared->through;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let them fall asleep
    for (int t = 0; t < kSleepers; ++t) kthr_SemaphoreRelease(&shared->word);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shared->through.load() < kSleepers && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int woken = shared->through.load();
    // A stranded sleeper may never wake: leave it, and the state it uses, behind.
    for (auto& thread : sleepers) woken == kSleepers ? thread.join() : thread.detach();
    ASSERT_EQ(woken, kSleepers) << "round " << round;
    EXPECT_EQ(shared->word, 0u);
  }
}

// The waiter frees the word as soon as it is through; the waker must not touch
// it afterwards. Under AddressSanitizer a late access shows as use after free.
TEST(HostSemaphore, WaiterMayFreeTheWordAsSoonAsItIsWoken) {
  for (int round = 0; round < 2000; ++round) {
    auto* word = new KSemaphore(0);
    std::thread releaser([word] { kthr_SemaphoreRelease(word); });
    kthr_SemaphoreAcquire(word);
    delete word;
    releaser.join();
  }
}

TEST(HostMutex, WaiterMayFreeTheWordAsSoonAsItHoldsIt) {
  for (int round = 0; round < 2000; ++round) {
    auto* word = new KMutex(0);
    kthr_MutexLock(word);
    std::atomic<bool> started{false};
    std::thread waiter([word, &started] {
      started = true;
      kthr_MutexLock(word);
      delete word;  // the holder may end the lock at once
    });
    while (!started) std::this_thread::yield();
    kthr_MutexUnlock(word);
    waiter.join();
  }
}

struct Job {
  KSemaphore done = 0;
  int value = 0;
};

int runJob(void* argument) {
  auto* job = static_cast<Job*>(argument);
  job->value = 42;
  kthr_SemaphoreRelease(&job->done);
  return 0;
}

TEST(HostThreads, RunsTheFunctionDetachedAndFailsOnRequest) {
  Job job;
  const int64_t created = kthr_TestThreadsCreated();
  KThreadHandle thread = kthr_ThreadCreate(runJob, &job, 0);
  ASSERT_NE(thread, nullptr);
  kthr_SemaphoreAcquire(&job.done);
  EXPECT_EQ(job.value, 42);
  EXPECT_EQ(kthr_TestThreadsCreated(), created + 1);
  while (kthr_TestThreadsFinished() < kthr_TestThreadsCreated()) std::this_thread::yield();

  kthr_TestFailThreadCreate(1);
  Job unused;
  EXPECT_EQ(kthr_ThreadCreate(runJob, &unused, 0), nullptr);
  kthr_TestFailThreadCreate(0);
  EXPECT_EQ(kthr_TestThreadsCreated(), created + 1);
  EXPECT_EQ(unused.value, 0);
}

}  // namespace
