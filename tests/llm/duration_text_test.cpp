/*
 * Checks FormatDuration against a table of durations and their texts, from zero and fractions of a
 * second up to hours and a negative value.
 */
#include "llm/duration_text.h"

#include <gtest/gtest.h>

namespace quenlo::llm {
namespace {

using namespace std::chrono_literals;

// Once a larger unit is printed the smaller ones follow, even at zero: 1h gives 1h0m0s.
TEST(FormatDuration, PrintsLikeTheEngineMessages) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {0s, "0s"},           {1s, "1s"},         {2s, "2s"},          {60s, "1m0s"},
      {90s, "1m30s"},       {1500ms, "1.5s"},   {500ms, "500ms"},    {1h, "1h0m0s"},
      {3723s, "1h2m3s"},    {20ns, "20ns"},     {1500ns, "1.5µs"},   {2500us, "2.5ms"},
      {-2s, "-2s"},         {61500ms, "1m1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.text) << c.text;
}

}  // namespace
}  // namespace quenlo::llm
