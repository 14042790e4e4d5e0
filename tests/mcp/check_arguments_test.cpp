/*
 * Holds JSON arguments against a JSON schema and checks both the verdict and the wording of a
 * refusal. One shared schema, open to unknown members, serves a table of accepted and refused
 * arguments. A copy of it that forbids additional members then shows that the same kind of extra
 * argument is refused, and an empty schema lets anything through.
 */
#include <gtest/gtest.h>

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

// Only path is required, so the rows can leave out the rest. The member parent allows two types,
// and mode has a list of values but no type, so it is judged by its values alone.
const json kSchema = json::parse(R"({
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "count": {"type": "integer"},
    "ratio": {"type": "number"},
    "recursive": {"type": "boolean"},
    "tags": {"type": "array"},
    "options": {"type": "object"},
    "parent": {"type": ["string", "null"]},
    "mode": {"enum": ["fast", "slow"]}
  },
  "required": ["path"]
})");

TEST(CheckArguments, AcceptsWhatFitsAndSaysWhatDoesNot) {
  struct Case {
    const char* arguments;
    const char* reason;  // empty: accepted; else part of the reason
  };
  const Case cases[] = {
      {R"({"path": "a"})", ""},
      {R"({"path": "a", "count": 3, "ratio": 0.5, "recursive": true, "tags": [], "options": {}, "parent": null, "mode": "fast"})", ""},
      {R"({"path": "a", "count": 3.0})", ""},        // a whole number written with a point
      {R"({"path": "a", "unknown": 1})", ""},        // extra members are the server's business
      {R"({})", "missing required argument(s): path"},
      {R"([])", "must be a JSON object"},
      {R"({"path": 5})", "argument \"path\" must be of type string, not number"},
      {R"({"path": "a", "count": 2.5})", "\"count\" must be of type integer"},
      {R"({"path": "a", "ratio": "0.5"})", "\"ratio\" must be of type number, not string"},
      {R"({"path": "a", "recursive": "yes"})", "\"recursive\" must be of type boolean"},
      {R"({"path": "a", "tags": "x"})", "\"tags\" must be of type array"},
      {R"({"path": "a", "options": []})", "\"options\" must be of type object"},
      {R"({"path": "a", "parent": 1})", "must be of type string or null"},
      {R"({"path": "a", "mode": "medium"})", "must be one of \"fast\", \"slow\", not \"medium\""},
  };
  for (const auto& c : cases) {
    // Prints the arguments of the row with a failure, since the checks inside the loop are the
    // same for all rows.
    SCOPED_TRACE(c.arguments);
    auto checked = CheckArguments(kSchema, json::parse(c.arguments));
    // Turned into a string first, because comparing two const char pointers would compare
    // addresses and not the text.
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // Must stop the test on an unexpected success, as the next line reads the error, which
      // exists only after a refusal.
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message().find(c.reason), std::string::npos) << checked.error().message();
    }
  }
}

TEST(CheckArguments, ClosedSchemasNameTheMembersTheyTake) {
  // A copy, because the shared schema is const and the table above needs it open.
  json closed = kSchema;
  closed["additionalProperties"] = false;
  // The nested braces become an object, as each inner pair starts with a text: path is "a" and
  // depth is 2. The required path is there, so depth is the only fault.
  auto checked = CheckArguments(closed, {{"path", "a"}, {"depth", 2}});
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("unknown argument \"depth\""), std::string::npos);
  EXPECT_NE(checked.error().message().find("path"), std::string::npos);
  EXPECT_TRUE(CheckArguments(json::object(), {{"anything", 1}}));  // no schema to speak of
}

}  // namespace
}  // namespace quenlo::mcp
