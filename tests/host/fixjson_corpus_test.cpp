// fixjson round trips over the full FIX corpus (CORVALE_CORPUS_DIR): every message comes back
// byte for byte from FIX -> fixjson -> FIX, or has one of the listed reasons.
#include "tests/host/fixjson_support.h"

namespace fixjson_test {
namespace {

TEST_F(FixJsonTest, EveryMessageOfTheFullCorpusComesBackOrHasAListedReason) {
  const std::string folder = corvale_test::fullCorpusDir();
  if (folder.empty()) {
    GTEST_SKIP() << "CORVALE_CORPUS_DIR is empty: configure with -DCORVALE_CORPUS_DIR=<folder of "
                    "the FIX corpus> to run this test";
  }
  Levels levels(corvale_test::shippedMetadataDir());
  const CorpusRoundTrip result = roundTripFiles(*this, corvale_test::corpusFiles(folder), levels);
  std::cout << result.report();
  EXPECT_GT(result.messages, 0);
  for (const std::string& what : result.unexplained) ADD_FAILURE() << what;
}

}  // namespace
}  // namespace fixjson_test
