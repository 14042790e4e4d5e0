// JSON text, time text and UTF-8 helpers: the byte-exact forms that files and peers rely on.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/time_text.h"
#include "common/utf8.h"

namespace quenlo {
namespace {

// A number gets the fewest digits that still read back as the same double. So 1.0 loses its
// fraction, while 0.1 + 0.2 needs seventeen digits because it is not the same double as 0.3. Very
// large and very small values switch to an exponent.
TEST(JsonText, NumbersUseTheShortestExactForm) {
  struct Case { double value; const char* text; };
  for (auto [value, text] : std::initializer_list<Case>{
           {1.0, "1"}, {0.6, "0.6"}, {0.05, "0.05"}, {1.75, "1.75"}, {-2.5, "-2.5"}, {0.0, "0"},
           {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"}, {0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(json_text::number(value), text) << value;
  }
}

TEST(JsonText, StringsEscapeMarkupCharactersControlsAndBrokenUtf8) {
  EXPECT_EQ(json_text::quote("<a href=\"x\">&</a>"),
            R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(json_text::quote("tab\tline\n\x01"), R"("tab\tline\n\u0001")");
  EXPECT_EQ(json_text::quote("中文"), "\"中文\"");
  EXPECT_EQ(json_text::quote("bad\xff"), R"("bad\ufffd")");
  // These bytes are valid UTF-8 for U+2028, a line separator, which is escaped although other
  // non-ASCII text such as 中文 passes through.
  EXPECT_EQ(json_text::quote("\xE2\x80\xA8"), R"("\u2028")");
}

TEST(JsonText, IndentedObjectsKeepKeyOrderAndEndWithoutLineBreak) {
  nlohmann::ordered_json value;
  value["b"] = 1.0;
  value["a"] = nullptr;
  value["list"] = nlohmann::ordered_json::array({1, "x"});
  value["empty"] = nlohmann::ordered_json::object();
  // With an indent of 2 each array element gets its own line, but an empty object stays as {}.
  // Without the argument the output is compact, with no spaces.
  EXPECT_EQ(json_text::write(value, 2),
            "{\n  \"b\": 1,\n  \"a\": null,\n  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(json_text::write(value), R"({"b":1,"a":null,"list":[1,"x"],"empty":{}})");
}

TEST(JsonText, PrewrittenTextIsCopiedAsItIsAndOtherBinaryIsNull) {
  nlohmann::ordered_json value;
  // The text already holds finished JSON with its escapes. As an ordinary string value it would be
  // quoted and its backslashes doubled.
  value["result"] = json_text::prewritten(R"([{"title":"\u003cb\u003e"}])");
  value["other"] = nlohmann::ordered_json::binary({1, 2});
  EXPECT_EQ(json_text::write(value), R"({"result":[{"title":"\u003cb\u003e"}],"other":null})");
}

TEST(TimeText, DatabaseFormTrimsTheFractionAndRoundTrips) {
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909)) +
              std::chrono::milliseconds(500);
  std::string text = format_db_time(time);
  // The date and time up to the seconds take 19 characters, so the fraction starts at index 19. A
  // whole second has no point at all.
  EXPECT_TRUE(text.find(".5") == 19) << text;
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(parse_db_time(text), time);

  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));
  EXPECT_EQ(format_db_time(whole).find('.'), std::string::npos);
}

TEST(TimeText, ParsingTakesTheOlderLayouts) {
  using std::chrono::seconds;
  auto at = [](long s) { return std::chrono::system_clock::time_point(seconds(s)); };
  struct Case { const char* text; std::optional<std::chrono::system_clock::time_point> want; };
  // 14:05:09 at +08:00 is 06:05:09 UTC, which is 1740809109; without seconds it is nine less. At
  // -05:30 the same clock time is 19:35:09 UTC, 1740857709. Month 13 gives nullopt, like text that
  // is no time.
  for (const auto& [text, want] : std::initializer_list<Case>{
           {"2025-03-01 14:05:09.5+08:00", at(1740809109) + std::chrono::milliseconds(500)},
           {"2025-03-01T14:05:09+08:00", at(1740809109)},
           {"2025-03-01 06:05:09Z", at(1740809109)},
           {"2025-03-01 14:05+08:00", at(1740809100)},
           {"2025-03-01 14:05:09.123456789-05:30", at(1740857709) + std::chrono::nanoseconds(123456789)},
           {"not a time", std::nullopt},
           {"2025-13-01", std::nullopt}}) {
    EXPECT_EQ(parse_db_time(text), want) << text;
  }
  // Without an offset the text is local time, like the date alone.
  EXPECT_EQ(parse_db_time("2025-03-01"), parse_db_time("2025-03-01 00:00:00"));
}

TEST(TimeText, DurationsPrintLikeTheEcosystemsMessages) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {0s, "0s"},           {1s, "1s"},         {2s, "2s"},          {60s, "1m0s"},
      {90s, "1m30s"},       {1500ms, "1.5s"},   {500ms, "500ms"},    {1h, "1h0m0s"},
      {3723s, "1h2m3s"},    {20ns, "20ns"},     {1500ns, "1.5µs"},   {2500us, "2.5ms"},
      {-2s, "-2s"},         {61500ms, "1m1.5s"},
  };
  // From one second up, smaller units are printed even when zero, so 60s is "1m0s" and 1h is
  // "1h0m0s". Below a second one unit with a fraction is used, so 1500ns is "1.5µs".
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text) << c.text;
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersOneEach) {
  struct Case { std::string in, out; };
  // EF BF BD is U+FFFD. The cut-off 中 leaves two bytes and gives two of them, not one for the
  // broken sequence.
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"plain", "plain"},
           {"中\xE4\xB8", "中\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {  // surrogate
    EXPECT_EQ(utf8::replace_invalid(in), out);
    EXPECT_TRUE(utf8::is_valid(utf8::replace_invalid(in)));
  }
}

TEST(Utf8, LowerCaseCoversNonAsciiLetters) {
  // The last Σ becomes σ, not the word-final ς: letters are mapped one by one, without looking at
  // their neighbours.
  EXPECT_EQ(utf8::to_lower("HeLLo ÄÖÜ ΣΑΣ 中文"), "hello äöü σασ 中文");
  // Every ASCII character, at every position of the eight-byte words lowered together.
  std::string ascii, lowered;
  for (int c = 1; c < 128; ++c) {
    ascii.push_back(static_cast<char>(c));
    lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  // Shifts of 0 to 7 move each ASCII character through all eight byte positions of a word. The É
  // at the end makes each input a mix of ASCII and other letters.
  for (size_t shift = 0; shift < 8; ++shift) {
    EXPECT_EQ(utf8::to_lower(std::string(shift, 'Q') + ascii + "É"), std::string(shift, 'q') + lowered + "é");
  }
  // The broken byte counts as one code point, next to a and 中.
  EXPECT_EQ(utf8::count_code_points("a中\xff"), 3u);
}

}  // namespace
}  // namespace quenlo
