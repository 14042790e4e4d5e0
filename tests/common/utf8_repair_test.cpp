// Keeping streamed text valid UTF-8: a character split over two pieces, and bytes that never
// form one.
#include "common/utf8_repair.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenlo::utf8 {
namespace {

TEST(TruncateIncompleteUTF8, HoldsBackOnlyATailThatCanStillBecomeACharacter) {
  struct Case { std::string in, usable, tail; };
  for (const auto& [in, usable, tail] : std::vector<Case>{
           {"", "", ""},
           {"ab\xE4\xBD", "ab", "\xE4\xBD"},
           {"\xE4\xBD\xA0", "\xE4\xBD\xA0", ""},
           {"ab\xE4\x41", "ab\xE4\x41", ""},              // 41 is no continuation byte
           {"x\xF0\x9F\x98", "x", "\xF0\x9F\x98"},
           {"x\xF0\x80\x80", "x\xF0\x80\x80", ""},        // 80 is not allowed after F0
           {"x\xED\xA0", "x\xED\xA0", ""},                // surrogate range
           {"x\xE0\xA0", "x", "\xE0\xA0"},
           {"x\xE4\xBD\x41", "x\xE4\xBD\x41", ""},
           {"\x80\x80\x80\x80", "\x80\x80\x80\x80", ""},
           {"ok\xC3", "ok", "\xC3"}}) {
    auto [got_usable, got_tail] = TruncateIncompleteUTF8(in);
    EXPECT_EQ(got_usable, usable);
    EXPECT_EQ(got_tail, tail);
  }
}

TEST(FixUTF8, ReplacesEachBadByteAndKeepsGenuineReplacementCharacters) {
  EXPECT_EQ(FixUTF8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(FixUTF8("ab\xE4\x41"), "ab\xEF\xBF\xBD\x41");
  EXPECT_EQ(FixUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quenlo::utf8
