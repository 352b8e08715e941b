// Host heap counters and faults, strings, preferences and lists.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kCommon/kCommon_control.h"

namespace {

TEST(HostHeap, CountsLiveBlocksAndZeroFills) {
  const int64_t before = kmsc_TestLiveBlocks();
  auto* block = static_cast<unsigned char*>(kmsc_HeapCalloc(16, 4));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  void* copy = kmsc_MemDup(block, 64);
  EXPECT_EQ(kmsc_TestLiveBlocks(), before + 2);
  kmsc_HeapFree(copy);
  kmsc_HeapFree(block);
  kmsc_HeapFree(nullptr);
  EXPECT_EQ(kmsc_TestLiveBlocks(), before);
}

TEST(HostHeap, FailsExactlyTheNthAllocationFromNow) {
  kmsc_TestFailAllocation(3);
  void* first = kmsc_HeapCalloc(1, 8);
  void* second = kmsc_MemDup("ab", 3);
  void* third = kmsc_HeapCalloc(1, 8);
  void* fourth = kmsc_HeapCalloc(1, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr) << "the failure fires once, then disarms";
  for (void* block : {first, second, fourth}) kmsc_HeapFree(block);
}

TEST(HostHeap, RejectsOverflowAndSizesAboveTheLimit) {
  EXPECT_EQ(kmsc_HeapCalloc(SIZE_MAX / 2, 4), nullptr);
  kmsc_TestSetAllocationLimit(100);
  EXPECT_EQ(kmsc_HeapCalloc(101, 1), nullptr);
  void* fits = kmsc_HeapCalloc(100, 1);
  EXPECT_NE(fits, nullptr);
  kmsc_HeapFree(fits);
  kmsc_TestSetAllocationLimit(0);
  void* large = kmsc_HeapCalloc(1000, 1);
  EXPECT_NE(large, nullptr);
  kmsc_HeapFree(large);
}

TEST(HostHeap, CountersStayExactUnderThreads) {
  const int64_t live = kmsc_TestLiveBlocks();
  const int64_t made = kmsc_TestAllocationCount();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) kmsc_HeapFree(kmsc_HeapCalloc(1, 16));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
  EXPECT_EQ(kmsc_TestAllocationCount(), made + 20000);
}

TEST(HostStrings, SprintfDuplicateAndEnvironmentGoThroughTheHeap) {
  const int64_t before = kmsc_TestLiveBlocks();
  char* text = kstr_Sprintf(nullptr, "%s-%d", "Band", 12);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Band-12");
  char* plain = kstr_Sprintf(nullptr, "Red");
  EXPECT_STREQ(plain, "Red");
  setenv("KCOMMON_TEST_VARIABLE", "on", 1);
  char* value = kstr_GetEnv("KCOMMON_TEST_VARIABLE");
  EXPECT_STREQ(value, "on");
  EXPECT_EQ(kstr_GetEnv("KCOMMON_TEST_UNSET_VARIABLE"), nullptr);
  EXPECT_EQ(kmsc_TestLiveBlocks(), before + 3);
  for (char* owned : {text, plain, value}) kmsc_HeapFree(owned);

  kmsc_TestFailAllocation(1);
  EXPECT_EQ(kstr_Duplicate("lost"), nullptr);
  EXPECT_EQ(kmsc_TestLiveBlocks(), before);
}

TEST(HostStrings, TextHelpers) {
  EXPECT_EQ(ktxt_Text_strcmp("fit", "fit"), 0);
  EXPECT_NE(ktxt_Text_strcmp("fit", "tif"), 0);
  EXPECT_LT(ktxt_Text_strcmp(nullptr, "a"), 0);
  EXPECT_EQ(ktxt_Text_atol("42abc"), 42);
  EXPECT_EQ(ktxt_Text_atol("x"), 0);
  EXPECT_STREQ(ktxt_Text_strchr("a.fit", '.'), ".fit");
  EXPECT_NE(kstr_SubString("image.fit", ".fit"), nullptr);
  EXPECT_EQ(kstr_SubString("image.tif", ".fit"), nullptr);
}

TEST(HostPreferences, UnsetGivesTheDefaultAndSetValuesStick) {
  kpmg_TestClearPreferences();
  EXPECT_EQ(kpmg_GetBooleanPreference("fit", "use_memmap", 0, nullptr), 0);
  EXPECT_EQ(kpmg_GetBooleanPreference("fit", "use_memmap", 1, nullptr), 1);
  kpmg_SetBooleanPreference("fit", "use_memmap", 1);
  EXPECT_EQ(kpmg_GetBooleanPreference("fit", "use_memmap", 0, nullptr), 1);
  EXPECT_EQ(kpmg_GetBooleanPreference("other", "use_memmap", 0, nullptr), 0);
  kpmg_TestClearPreferences();
  EXPECT_EQ(kpmg_GetBooleanPreference("fit", "use_memmap", 0, nullptr), 0);
}

struct Item {
  KListNode links;
  int value;
};

std::vector<int> valuesOf(KListNode* list) {
  std::vector<int> values;
  for (KListNode* node = list; node != nullptr; node = node->next) {
    values.push_back(reinterpret_cast<Item*>(node)->value);
  }
  return values;
}

TEST(HostLists, AddFirstUnlinkAndCount) {
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  KListNode* list = nullptr;
  for (Item* item : {&a, &b, &c}) list = kllm_AddToList(list, 2, &item->links);
  EXPECT_EQ(valuesOf(list), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(kllm_Count(list), 3);
  EXPECT_EQ(kllm_End(list), &a.links);

  list = kllm_DeleteFromList(&b.links);  // from the middle
  EXPECT_EQ(valuesOf(list), (std::vector<int>{3, 1}));
  EXPECT_EQ(a.links.prev, &c.links);
  list = kllm_DeleteFromList(&c.links);  // the head
  EXPECT_EQ(list, &a.links);
  EXPECT_EQ(a.links.prev, nullptr);
  kllm_Delete(&a.links);
  EXPECT_EQ(kllm_Count(nullptr), 0);
  EXPECT_EQ(kllm_End(nullptr), nullptr);
}

}  // namespace
