#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace trelk_test;

// The round trips and the differential tests run over the corpus; without it
// they would pass having checked nothing.
TEST(Support, CorpusIsThere) {
  EXPECT_GE(CorpusFiles().size(), 7u) << "no corpus files in " << TRELK_CORPUS_DIR;
}
