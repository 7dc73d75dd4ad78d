#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

using namespace trelk_test;

// The round trips and the differential tests run over the corpus; without it
// they pass having checked nothing. A checkout on its own has no corpus, so
// there this only skips, naming the option; the project's test command sets
// TRELK_REQUIRE_CORPUS, and then a missing corpus fails.
TEST(Support, CorpusIsThere) {
  if (CorpusFiles().size() >= 7u) return;
  const char* required = std::getenv("TRELK_REQUIRE_CORPUS");
  if (required && *required && std::string(required) != "0")
    FAIL() << "no corpus files in " << TRELK_CORPUS_DIR << ", and TRELK_REQUIRE_CORPUS is set";
  GTEST_SKIP() << "no corpus files in " << TRELK_CORPUS_DIR
               << ": the tests on real files check nothing; configure with -DTRELK_CORPUS_DIR=<folder>";
}
