// The method table: how calls fail, and what typed registration reads and returns.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dispatcher.h"
#include "bridge/method_binding.h"

namespace quenlo::bridge {
namespace {

using nlohmann::ordered_json;

// The arguments of a call; always an array, whatever the values look like.
template <typename... Values>
ordered_json call_args(Values&&... values) {
  // Each value is wrapped in ordered_json before push_back, so it is appended as one element. A
  // braced list could turn a name and value into an object. With this form
  // call_args(ordered_json::array()) gives [[]], which is one argument that is an empty list, not
  // a call without arguments.
  auto args = ordered_json::array();
  (args.push_back(ordered_json(std::forward<Values>(values))), ...);
  return args;
}

// A success is rendered as text instead of reading an error that is not there. A call that should
// have failed then fails the comparison and shows the value it returned.
std::string error_of(const Result<ordered_json>& result) {
  return result ? "<no error: " + result->dump() + ">" : result.error().message();
}

// The cases go through the ways a call can fail: no such method, arguments that are not an array,
// an error the method returns, an exception it throws, and a JSON exception raised while it reads
// its arguments.
TEST(Dispatcher, FailedCallsBecomeErrorsWithTheMethodName) {
  Dispatcher dispatcher;
  // This method refuses every call, yet the case that passes an object expects the array message.
  // The shape of the arguments must therefore be checked before the method runs.
  dispatcher.add("Refuse", [](const ordered_json&) -> Result<ordered_json> {
    return fail("应用未就绪。");
  });
  dispatcher.add("Throw", [](const ordered_json&) -> Result<ordered_json> {
    throw std::runtime_error("disk on fire");
  });
  // Both cases fail inside the JSON library: get<std::string>() throws on the number 42, and at(0)
  // throws on an empty array. These exceptions must be reported as invalid arguments, while the
  // runtime_error from Throw becomes an internal error.
  dispatcher.add("Misread", [](const ordered_json& args) -> Result<ordered_json> {
    return args.at(0).get<std::string>();
  });

  struct Case {
    std::string method;
    ordered_json args;
    // Only the start of the message. For Misread the detail that follows is not pinned down here.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Nope", ordered_json::array(), "unknown method: Nope"},
      {"Refuse", ordered_json::object(), "Refuse: invalid arguments: expected an array"},
      // The method's own error reaches the page word for word.
      {"Refuse", ordered_json::array(), "应用未就绪。"},
      {"Throw", ordered_json::array(), "Throw: internal error: disk on fire"},
      {"Misread", call_args(42), "Misread: invalid arguments: "},
      {"Misread", ordered_json::array(), "Misread: invalid arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    // The second call runs only when the check fails, because gtest evaluates the streamed message
    // only then.
    EXPECT_TRUE(error_of(dispatcher.call(c.method, c.args)).starts_with(c.error))
        << error_of(dispatcher.call(c.method, c.args));
  }
}

TEST(Dispatcher, RefusesADuplicateNameAndListsNamesSorted) {
  Dispatcher dispatcher;
  auto nothing = [](const ordered_json&) -> Result<ordered_json> { return nullptr; };
  dispatcher.add("GetConfig", nothing);
  dispatcher.add("CreateConversation", nothing);
  // The second registration must throw instead of replacing the first method. The next check shows
  // that the name is still listed once, and before GetConfig comes the name that was added after
  // it.
  EXPECT_THROW(dispatcher.add("GetConfig", nothing), std::logic_error);
  EXPECT_EQ(dispatcher.names(), (std::vector<std::string>{"CreateConversation", "GetConfig"}));
}

TEST(MethodBinding, ReadsTypedArgumentsAndNamesTheBadOne) {
  Dispatcher dispatcher;
  // The expected arguments follow from the lambda's parameter types. Errors count positions from
  // 1, and an optional parameter may be left out or null; both reach the lambda as an empty
  // optional.
  bind_method(dispatcher, "Describe",
       [](const std::string& id, int count, std::optional<bool> flag) {
         return id + ":" + std::to_string(count) + ":" + (flag ? (*flag ? "yes" : "no") : "unset");
       });

  struct Case {
    ordered_json args;
    std::string expected;  // the result text, or the start of the error text
  };
  // The large numbers guard against checking the range after narrowing. 4294967298 is 2^32 + 2 and
  // would shrink to the valid int 2; 18446744073709551615 is 2^64 - 1 and would read as -1 if
  // taken as signed. Likewise 2.5 is refused, not cut to 2, and true does not count as 1.
  const std::vector<Case> cases = {
      {call_args("a", 2, true), "a:2:yes"},
      {call_args("a", 2), "a:2:unset"},
      {call_args("a", 2, nullptr), "a:2:unset"},
      {call_args("a"), "Describe: invalid arguments: argument 2 is missing"},
      {call_args(7, 2), "Describe: invalid arguments: argument 1 must be a string, not number"},
      {call_args("a", "2"), "Describe: invalid arguments: argument 2 must be an integer, not string"},
      {call_args("a", 2.5), "Describe: invalid arguments: argument 2 must be an integer, not number"},
      {call_args("a", true), "Describe: invalid arguments: argument 2 must be an integer, not boolean"},
      {call_args("a", 4294967298),
       "Describe: invalid arguments: argument 2 must be an integer from -2147483648 to 2147483647, not 4294967298"},
      {call_args("a", 18446744073709551615u),
       "Describe: invalid arguments: argument 2 must be an integer from -2147483648 to 2147483647, not 18446744073709551615"},
      {call_args("a", 2, 1), "Describe: invalid arguments: argument 3 must be a boolean, not number"},
      {call_args("a", 2, true, "extra"), "Describe: invalid arguments: expected 3 arguments, got 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = dispatcher.call("Describe", c.args);
    // The whole text is compared, unlike the prefix check for the plain dispatcher, because these
    // messages come from the binding and must name the exact position and type.
    EXPECT_EQ(result ? result->get<std::string>() : result.error().message(), c.expected);
  }
}

// A record for the binding to convert. The JSON library finds to_json and from_json by
// argument-dependent lookup, so they must stay in the same namespace as the type.
struct Tag {
  std::string name;
  int uses = 0;
};
void to_json(ordered_json& json, const Tag& tag) { json = {{"name", tag.name}, {"uses", tag.uses}}; }
// at() throws when a key is missing, so the default of uses does not fill in for an absent "uses".
// The last check of the next test relies on this.
void from_json(const ordered_json& json, Tag& tag) {
  json.at("name").get_to(tag.name);
  json.at("uses").get_to(tag.uses);
}

TEST(MethodBinding, ConvertsEveryKindOfReturnValue) {
  Dispatcher dispatcher;
  int stopped = 0;
  // A method that returns nothing still answers, with null. The counter proves that it ran; it is
  // captured by reference, so it must be alive whenever Stop is called.
  bind_method(dispatcher, "Stop", [&] { ++stopped; });
  // A successful Status carries no value and also becomes null. A failed one passes its text on
  // without the method name in front.
  bind_method(dispatcher, "Save", [](bool ok) -> Status {
    if (ok) return {};
    return fail("save failed");
  });
  bind_method(dispatcher, "Count", [](const std::vector<Tag>& tags) -> Result<std::vector<Tag>> {
    if (tags.empty()) return fail("no tags");
    auto counted = tags;
    // Raising uses from 1 to 2 makes the result differ from the input, so the check covers both
    // reading the records and writing them back.
    for (auto& tag : counted) ++tag.uses;
    return counted;
  });

  EXPECT_EQ(dispatcher.call("Stop", ordered_json::array()).value(), nullptr);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(dispatcher.call("Save", call_args(true)).value(), nullptr);
  EXPECT_EQ(error_of(dispatcher.call("Save", call_args(false))), "save failed");
  // The outer array is the argument list and the inner one is the single vector argument.
  EXPECT_EQ(dispatcher.call("Count", ordered_json::parse(R"([[{"name":"x","uses":1}]])")).value(),
            ordered_json::parse(R"([{"name":"x","uses":2}])"));
  EXPECT_EQ(error_of(dispatcher.call("Count", call_args(ordered_json::array()))), "no tags");
  // A record that does not fit its type is an argument error, not a crash.
  EXPECT_TRUE(error_of(dispatcher.call("Count", ordered_json::parse(R"([[{"name":"x"}]])")))
                  .starts_with("Count: invalid arguments: argument 1: "));
}

}  // namespace
}  // namespace quenlo::bridge
