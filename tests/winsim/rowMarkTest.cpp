/*
 * rowMarkTest.cpp --
 *
 *    The marks of the machine tables (machineFixture.h) on whichever
 *    machine runs them: a mark that applies here excuses the answers it
 *    names and no other, a mark that has come to agree fails, and a mark
 *    meant for the other machine excuses nothing. The failures a row
 *    reports are caught and compared whole, with the row's line.
 */

#include <gtest/gtest-spi.h>

#include "machineFixture.h"

namespace {

const char kWhy[] = "a known difference";

/* Which mark the row carries, as it stands on the machine that runs the test. */
enum class Mark { None, Here, HereOnBoth, Elsewhere, Cannot };

OnWindows MarkOf(Mark mark) {
   bool simulated = testbed::Simulated();
   switch (mark) {
      case Mark::None:
         break;
      case Mark::Here:
         return simulated ? SimulatedOtherwise(kWhy, "the answer") : Differs(kWhy, "the answer");
      case Mark::HereOnBoth:
         return simulated ? SimulatedOtherwise(kWhy, "the answer", "the size")
                          : Differs(kWhy, "the answer", "the size");
      case Mark::Elsewhere:
         return simulated ? Differs(kWhy, "the answer") : SimulatedOtherwise(kWhy, "the answer");
      case Mark::Cannot:
         return Cannot(kWhy);
   }
   return OnWindows();
}

struct MarkCase {
   const char *name;
   Mark mark;
   int answer, size;                  /* as answered; expected: 1 and 4 */
   bool holds;                        /* what True("the name found") is given */
   std::vector<std::string> failures; /* each whole, "%d" standing for the row's line */
};

void PrintTo(const MarkCase &c, std::ostream *os) {
   *os << c.name;
}

const char kAnswer[] = "row at line %d: the answer is 2, expected 1";
const char kSize[] = "row at line %d: the size is 5, expected 4";
const char kSizeNotNamed[] =
    "row at line %d: the size is 5, expected 4 (its mark names other answers: a known "
    "difference)";
const char kFoundNotNamed[] =
    "row at line %d: the name found does not hold (its mark names other answers: a known "
    "difference)";
const char kAgrees[] =
    "row at line %d now answers as the row expects; drop its mark (a known difference)";

std::vector<MarkCase> MarkCases() {
   return {
       {"unmarkedAgreeing", Mark::None, 1, 4, true, {}},
       {"unmarkedDiffering", Mark::None, 2, 5, true, {kAnswer, kSize}},
       {"namedAnswerDiffers", Mark::Here, 2, 4, true, {}},
       {"anotherAnswerDiffersToo", Mark::Here, 2, 5, true, {kSizeNotNamed}},
       {"aFailedTruthIsNotNamed", Mark::Here, 2, 4, false, {kFoundNotNamed}},
       {"onlyAnotherAnswerDiffers", Mark::Here, 1, 5, true, {kSizeNotNamed, kAgrees}},
       {"markedButAgreeing", Mark::Here, 1, 4, true, {kAgrees}},
       {"bothNamedAnswersDiffer", Mark::HereOnBoth, 2, 5, true, {}},
       {"oneOfTwoNamedDiffers", Mark::HereOnBoth, 1, 5, true, {}},
       {"markOfTheOtherMachine", Mark::Elsewhere, 2, 4, true, {kAnswer}},
       {"markOfTheOtherMachineAgreeing", Mark::Elsewhere, 1, 4, true, {}},
       {"cannotExcusesNothing", Mark::Cannot, 2, 4, true, {kAnswer}},
   };
}

class RowMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(RowMarkTest, CoversOnlyTheAnswersItNames) {
   const MarkCase &c = GetParam();
   const int line = __LINE__;
   ::testing::TestPartResultArray results;
   {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      Answers answers(__FILE__, line, MarkOf(c.mark));
      answers.Equal("the answer", c.answer, 1);
      answers.Equal("the size", c.size, 4);
      answers.True("the name found", c.holds);
   }

   std::vector<std::string> failures;
   for (int i = 0; i < results.size(); i++) {
      const ::testing::TestPartResult &result = results.GetTestPartResult(i);
      EXPECT_EQ(result.type(), ::testing::TestPartResult::kNonFatalFailure);
      EXPECT_STREQ(result.file_name(), __FILE__);
      EXPECT_EQ(result.line_number(), line);
      failures.push_back(result.message());
   }
   std::vector<std::string> expected;
   for (std::string failure : c.failures) {
      failure.replace(failure.find("%d"), 2, std::to_string(line));
      expected.push_back("Failed\n" + failure);
   }
   EXPECT_EQ(failures, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RowMarkTest, ::testing::ValuesIn(MarkCases()),
                         [](const ::testing::TestParamInfo<MarkCase> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
