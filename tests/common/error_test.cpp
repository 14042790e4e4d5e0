/*
 * A failing lookup is wrapped twice, and the test checks that the text grows outwards while the
 * kind stays that of the first failure.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

constexpr ErrorKind kNotFound{"not found"};

Result<int> lookup(bool found) {
  if (!found) return fail(kNotFound);
  return 7;
}

Result<int> lookup_twice_wrapped() {
  auto value = lookup(false);
  // The inner wrap applies first, so "read record" lands next to the cause.
  if (!value) return wrap(value.error().wrap("read record"), "load conversation");
  return *value;
}

TEST(Error, WrappingBuildsTheMessageChainAndKeepsTheKind) {
  auto result = lookup_twice_wrapped();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "load conversation: read record: not found");
  EXPECT_TRUE(result.error().is(kNotFound));
  EXPECT_FALSE(Error("not found").is(kNotFound)) << "kinds are compared by identity, not text";
}

}  // namespace
}  // namespace quenlo
