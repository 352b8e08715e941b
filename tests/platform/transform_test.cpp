// Affine transforms described as designs, and the JSON encoding of dictionaries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kPrj.h"
#include "kraster.h"

namespace {

struct Description {
  int32_t count = -1;
  void** first = nullptr;
  void** second = nullptr;
  void* block = nullptr;
  KMifDesign** designs = nullptr;

  void release() {
    for (int32_t i = 0; i < count; ++i) {
      kmsc_HeapFree(first[i]);
      kmsc_HeapFree(second[i]);
      kmif_DesignDestroy(designs[i]);
    }
    kmsc_HeapFree(first);
    kmsc_HeapFree(second);
    kmsc_HeapFree(block);
    kmsc_HeapFree(designs);
  }
};

const std::vector<double> kCoefficients{0.1, -1.0 / 3, 12345.678901234567, 0, -1, 1e-300};

TEST(Transform, OneDesignCarriesTheSixCoefficientsThroughJson) {
  const int64_t live = kmsc_TestLiveBlocks();
  KErrReport* report = nullptr;
  KXForm* transform =
      kxfr_XFormCreateUsingCoeffs(kCoefficients[0], kCoefficients[1], kCoefficients[2],
                                  kCoefficients[3], kCoefficients[4], kCoefficients[5], &report);
  ASSERT_NE(transform, nullptr);
  Description made;
  kxfr_XFormConvertToMIF(transform, &made.count, &made.first, &made.second, &made.block,
                         &made.designs, &report);
  ASSERT_EQ(report, nullptr);
  ASSERT_EQ(made.count, 1);
  ASSERT_NE(made.first[0], nullptr);
  ASSERT_NE(made.second[0], nullptr);
  ASSERT_NE(made.block, nullptr);
  const KMifDesign* design = made.designs[0];
  EXPECT_STREQ(design->name, "affine");
  ASSERT_EQ(design->valueCount, 6);
  EXPECT_EQ(std::vector<double>(design->values, design->values + 6), kCoefficients);

  KMifDictionary* dictionary = kmif_DictionaryCreate(&report);
  kmif_DictionaryAddDesign(dictionary, design, &report);
  char* text = kmif_DictionaryEncodeToString(dictionary, &report);
  ASSERT_EQ(report, nullptr);
  kmif_DictionaryDestroy(dictionary);
  made.release();
  kxfr_XFormFree(&transform, &report);
  EXPECT_EQ(transform, nullptr);

  const nlohmann::json decoded = nlohmann::json::parse(text);
  kmsc_HeapFree(text);
  ASSERT_EQ(decoded["designs"].size(), 1u);
  EXPECT_EQ(decoded["designs"][0]["name"], "affine");
  EXPECT_EQ(decoded["designs"][0]["values"].get<std::vector<double>>(), kCoefficients)
      << "every coefficient reads back exactly";
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

TEST(Transform, EveryFailedAllocationReportsAndLeavesNothing) {
  const int64_t live = kmsc_TestLiveBlocks();
  KXForm* transform = kxfr_XFormCreateUsingCoeffs(1, 2, 3, 4, 5, 6, nullptr);
  ASSERT_NE(transform, nullptr);
  for (int64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 50);
    Description made;
    KErrReport* report = nullptr;
    kmsc_TestFailAllocation(nth);
    kxfr_XFormConvertToMIF(transform, &made.count, &made.first, &made.second, &made.block,
                           &made.designs, &report);
    kmsc_TestFailAllocation(0);
    if (report == nullptr) {
      made.release();
      break;
    }
    kerr_DeleteErrorReportEx(&report);
    EXPECT_EQ(made.count, 0);
    EXPECT_EQ(made.first, nullptr);
    EXPECT_EQ(made.designs, nullptr);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live + 1) << "allocation " << nth;
  }
  kxfr_XFormFree(&transform, nullptr);
  kxfr_XFormFree(&transform, nullptr);  // a null transform is accepted
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

TEST(Transform, DictionaryCreationFailsCleanly) {
  KErrReport* report = nullptr;
  kmsc_TestFailAllocation(1);
  EXPECT_EQ(kmif_DictionaryCreate(&report), nullptr);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  kmif_DictionaryDestroy(nullptr);
  kmif_DesignDestroy(nullptr);
}

TEST(Projection, HostNames) {
  EXPECT_STREQ(kprj_ProjectionNameUnknown(), "Unknown");
  EXPECT_STREQ(kprj_UnitsNameOther(), "Other");
}

}  // namespace
