// The raw header reader: the refused files, every value type, arrays skipped, and headers that
// break off or are hostile (huge counts and lengths, deep nesting); the vocabulary walk against
// a plain one on vocabularies of every shape.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/gguf_plain_walk.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "system/gguf.h"
#include "system/gguf_header.h"

namespace quenlo::system {

// GoogleTest finds this by argument-dependent lookup, which does not look inside an unnamed
// namespace, so it has to stay outside the one below. It makes a failed comparison of two walks
// show the string count and the stopping offset.
void PrintTo(const GGUFStringWalk& walk, std::ostream* out) {
  *out << walk.walked << " strings, up to " << walk.end;
}

namespace {

using testing::GGUFType;
using testing::GGUFWriter;
using testing::walkOneByOne;
using testing::TempDir;

class GGUFReaderTest : public ::testing::Test {
 protected:
  // Files go into the fixture's own folder. Tests that call this in a loop with one name write the
  // same path again, so a result has to be read before the next call.
  std::filesystem::path put(const std::string& bytes, const std::string& name = "model.gguf") {
    auto path = dir_ / name;
    testing::write_file(path, bytes);
    return path;
  }
  std::filesystem::path put(const GGUFWriter& writer) { return put(writer.bytes()); }

  // GoogleTest builds a new fixture object for each test, so tests do not see one another's files.
  TempDir dir_;
};

// Stops after the four version bytes, leaving out both counts, so that a case can append whole
// counts, a piece of one or nothing.
std::string header(std::string_view magic, std::uint32_t version) {
  return std::string(magic) + GGUFWriter::encode(version);
}

// Vocabularies of the shapes a walk over them must take in its stride: `count` strings each.
struct VocabularyShape {
  // Doubles as the lookup key of shapeNamed, so renaming a shape means changing the tests that ask
  // for it by name.
  std::string name;
  // Makes the string at `index`. The generator is shared along the vocabulary, so a string also
  // depends on how many numbers the earlier ones drew.
  std::function<std::string(std::size_t index, std::mt19937& random)> string;
};

// The size is given because the literal holds NUL bytes; without it the string would end after the
// first byte. Read as a little-endian 64-bit length, the eight bytes say 5.
const std::string kLengthLookalike("\x05\0\0\0\0\0\0\0", 8);

// Each shape sets a different trap for a walk that guesses where strings begin: steady lengths,
// random ones, a slow drift, rare jumps, one huge string, misleading content, nothing but lengths,
// and a sudden change from empty to long.
std::vector<VocabularyShape> vocabularyShapes() {
  return {
      {"numbered tokens",
       [](std::size_t i, std::mt19937&) { return "token_" + std::to_string(i); }},
      {"random lengths, empty ones too",
       [](std::size_t, std::mt19937& random) { return std::string(random() % 41, 'a'); }},
      {"lengths growing along the vocabulary",
       [](std::size_t i, std::mt19937& random) {
         // The base length rises by one every 800 strings: string 0 has 0 to 8 bytes, string 29999
         // has 37 to 45.
         return std::string(i / 800 + random() % 9, 'g');
       }},
      {"long strings among short ones",
       [](std::size_t i, std::mt19937& random) {
         // Lengths on both sides of 256, where the second length byte comes into use, and of 512,
         // then one of 4096 to 5095. The array is rebuilt on each call, so one number is drawn
         // even when no long string is due.
         const std::size_t longer[] = {255, 256, 257, 511, 512, 4096 + random() % 1000};
         // Every 997th string takes the next long length in turn: string 0 has 255 bytes, string
         // 997 has 256, string 4985 the random one, and string 5982 starts again at 255.
         return std::string(i % 997 == 0 ? longer[i / 997 % 6] : random() % 20, 'l');
       }},
      {"one string of the longest length",
       [](std::size_t i, std::mt19937&) { return std::string(i == 9000 ? 1 << 20 : 7, 'm'); }},
      {"text holding length-like bytes",
       [](std::size_t i, std::mt19937& random) {
         // The zero to four leading bytes shift the lookalike against the true length, and the
         // trailing NULs blend into the zero bytes of lengths. A walk that took content for a
         // length would find a believable 5 here and go on from the wrong place.
         return std::string(random() % 5, 'x') + (i % 3 == 0 ? kLengthLookalike : "") +
                std::string(random() % 3, '\0');
       }},
      {"only empty strings", [](std::size_t, std::mt19937&) { return std::string(); }},
      {"empty strings, then long ones",
       [](std::size_t i, std::mt19937&) { return std::string(i < 22800 ? 0 : 255, 'e'); }},
  };
}

// Returns a copy, since the list it searches is a temporary that ends with the loop.
VocabularyShape shapeNamed(std::string_view name) {
  for (auto& shape : vocabularyShapes()) {
    if (shape.name == name) return shape;
  }
  // A misspelt or renamed shape fails the test loudly instead of leaving it to run on no strings.
  throw std::invalid_argument("no vocabulary shape " + std::string(name));
}

// Gives the length-prefixed strings alone, without element type or count. Callers pass them to the
// writer's array(), which is told the count separately, or walk them directly.
std::string encodedVocabulary(const VocabularyShape& shape, std::size_t count) {
  // A fixed seed makes the bytes repeat from run to run, so a failing shape and cut can be
  // reproduced. Starting afresh on each call also makes a shorter vocabulary a prefix of a longer
  // one of the same shape.
  std::mt19937 random(7);
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += GGUFWriter::encodeString(shape.string(i, random));
  }
  return bytes;
}

// Every vocabulary shape, walked for fewer strings than it holds, all of them and more (on into
// the bytes after it), in spans cut anywhere, and broken by a length over the limit or past any
// end: the walk always stops where the plain one does.
TEST(GGUFStringWalkTest, StopsWhereAPlainWalkStops) {
  constexpr std::size_t kStrings = 30000;
  const std::string before = "head";  // an unaligned start
  // A whole small GGUF file follows the vocabulary. Its magic, taken as the low bytes of a length,
  // already means more than a thousand million bytes, so a walk asked for five strings too many
  // has to stop right after the vocabulary.
  const std::string after = GGUFWriter().kv("after", "pair").bytes();
  struct Break {
    std::string name;
    std::string string;  // put in the place of string 20000
  };
  // An empty `string` leaves the vocabulary whole. The one over the limit brings all its 1,048,577
  // bytes, so in an uncut span only the limit can stop the walk there; the last is a bare length
  // of 2^40 with no content behind it.
  const Break breaks[] = {
      {"none", ""},
      {"over the limit", GGUFWriter::encodeString(std::string((1 << 20) + 1, 'o'))},
      {"past any end", GGUFWriter::encode(std::uint64_t{1} << 40)},
  };
  for (const auto& shape : vocabularyShapes()) {
    const std::string strings = encodedVocabulary(shape, kStrings);
    for (const auto& broken : breaks) {
      std::string bytes = before + strings + after;
      if (!broken.string.empty()) {
        // The plain walk locates the string to replace: after 20000 strings its end is where
        // string 20000 begins, and one more step gives where that string stops.
        auto upTo = walkOneByOne(bytes, before.size(), 20000);
        auto past = walkOneByOne(bytes, upTo.end, 1);
        // If either walk fell short, the replaced range would not be exactly one string and the
        // break would sit somewhere else.
        ASSERT_EQ(upTo.walked + past.walked, 20001u);
        // The range covers the old length prefix as well as the text, because the replacement
        // brings its own prefix.
        bytes.replace(upTo.end, past.end - upTo.end, broken.string);
      }
      // 10000 strings end before the break at 20000, 30000 run over it, and 30005 go on into the
      // bytes after the vocabulary.
      for (std::uint64_t count : {kStrings / 3, kStrings, kStrings + 5}) {
        for (std::size_t cut : {bytes.size(), bytes.size() * 2 / 3, bytes.size() / 2 + 3}) {
          // A copy of just the span, so that the sanitizer sees any read past its end.
          auto copy = std::make_unique<char[]>(cut);
          std::memcpy(copy.get(), bytes.data(), cut);
          const std::string_view span(copy.get(), cut);
          // Compares both the number of strings walked and the offset reached, so a walk that
          // counts right but ends at the wrong byte fails too.
          EXPECT_EQ(walkGGUFStrings(span, before.size(), count),
                    walkOneByOne(span, before.size(), count))
              << shape.name << ", break " << broken.name << ", count " << count << ", cut " << cut;
        }
      }
    }
  }
}

// Lanes running into the end of the span (short strings hold the lanes behind while the last
// one strides through long ones): wherever the span ends, no string is read past it.
TEST(GGUFStringWalkTest, StopsShortOfTheSpanEnd) {
  constexpr std::size_t kStrings = 30000;
  // The eight-byte length and the 255 bytes of text of one string in the long part of this shape.
  constexpr std::size_t kLongString = 8 + 255;
  const std::string bytes =
      encodedVocabulary(shapeNamed("empty strings, then long ones"), kStrings);
  // Every place within one long string and the length after it.
  for (std::size_t cut = bytes.size() / 3; cut < bytes.size() / 3 + kLongString + 8; ++cut) {
    auto copy = std::make_unique<char[]>(cut);
    std::memcpy(copy.get(), bytes.data(), cut);
    const std::string_view span(copy.get(), cut);
    EXPECT_EQ(walkGGUFStrings(span, 0, kStrings), walkOneByOne(span, 0, kStrings)) << "cut " << cut;
  }
}

// An error in the fixed header fails the whole parse, unlike a broken pair later on, which only
// ends the reading. The messages are compared in full, so they tell which field was being read.
TEST_F(GGUFReaderTest, RefusesFilesWhoseFixedHeaderIsWrong) {
  const std::string u64zero = GGUFWriter::encode(std::uint64_t{0});
  // The wrong versions carry both counts, so that the version alone can be what is refused. The
  // magic in the first message is "GGML" read as a little-endian number, which puts the last
  // letter, 0x4c, in front.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"old GGML file", "GGML" + GGUFWriter::encode(std::uint32_t{3}),
       "not a GGUF file (magic: 0x4c4d4747)"},
      {"version 1", header("GGUF", 1) + u64zero + u64zero, "unsupported GGUF version: 1"},
      {"version 4", header("GGUF", 4) + u64zero + u64zero, "unsupported GGUF version: 4"},
      {"empty file", "", "read magic: unexpected end of file"},
      {"cut in the magic", "GG", "read magic: unexpected end of file"},
      {"no version", "GGUF", "read version: unexpected end of file"},
      {"cut tensor count", header("GGUF", 3) + "\1\0\0", "read n_tensors: unexpected end of file"},
      {"no pair count", header("GGUF", 2) + u64zero, "read n_kv: unexpected end of file"},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, so it must not hold a slash.
    auto result = ParseGGUFKV(put(c.bytes, c.name + ".gguf"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
}

// The missing file must report the system's own reason behind the path. For a folder only the
// prefix is checked, leaving open which step refuses it.
TEST_F(GGUFReaderTest, FailsToOpenMissingFilesAndFolders) {
  auto missing = ParseGGUFKV(dir_ / "absent.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open gguf: open " + (dir_ / "absent.gguf").string() + ": No such file or directory");

  auto folder = ParseGGUFKV(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("open gguf: ")) << folder.error().message();
}

// Also shows that a version 2 file is read through. The unsigned values, such as 200 and 60000, do
// not fit the signed type of their width, so a mix-up of signedness changes the result. The raw
// bool bytes pin down that 2 counts as true and 0 as false.
TEST_F(GGUFReaderTest, ReadsEveryValueTypeAsStored) {
  auto path = put(GGUFWriter()
                      .version(2)
                      .kv("u8", std::uint8_t{200})
                      .kv("i8", std::int8_t{-100})
                      .kv("u16", std::uint16_t{60000})
                      .kv("i16", std::int16_t{-30000})
                      .kv("u32", std::uint32_t{4000000000u})
                      .kv("i32", std::int32_t{-2000000000})
                      .kv("f32", 1.5f)
                      .kv("bool", true)
                      .raw("bool byte 2", GGUFType::Bool, "\2")
                      .raw("bool byte 0", GGUFType::Bool, std::string(1, '\0'))
                      .kv("str", "text with \xe4\xb8\xad")
                      .kv("u64", std::numeric_limits<std::uint64_t>::max())
                      .kv("i64", std::int64_t{-5})
                      .kv("f64", 2.25));
  auto pairs = ParseGGUFKV(path);
  ASSERT_TRUE(pairs) << pairs.error().message();
  GGUFKeyValues expected = {
      {"u8", std::uint8_t{200}},
      {"i8", std::int8_t{-100}},
      {"u16", std::uint16_t{60000}},
      {"i16", std::int16_t{-30000}},
      {"u32", std::uint32_t{4000000000u}},
      {"i32", std::int32_t{-2000000000}},
      {"f32", 1.5f},
      {"bool", true},
      {"bool byte 2", true},
      {"bool byte 0", false},
      {"str", std::string("text with \xe4\xb8\xad")},
      {"u64", std::numeric_limits<std::uint64_t>::max()},
      {"i64", std::int64_t{-5}},
      {"f64", 2.25},
  };
  EXPECT_EQ(*pairs, expected);
}

// An array leaves its key with an empty value, so callers can tell that it was there. The pair
// after the arrays is found only if each of them was skipped to its exact end, the empty and the
// nested one included.
TEST_F(GGUFReaderTest, RecordsArraysWithoutValuesAndReadsOn) {
  std::string numbers;
  for (std::uint32_t i = 0; i < 1000; ++i) numbers += GGUFWriter::encode(i);
  auto path = put(GGUFWriter()
                      .stringArray("tokenizer.ggml.tokens", {"<s>", "", "hello", "\xe4\xb8\xad"})
                      .array("tokenizer.ggml.token_type", GGUFType::UInt32, 1000, numbers)
                      .array("empty", GGUFType::Float64, 0, "")
                      .nestedArray("nested", 3)
                      .kv("after", "still read"));
  auto pairs = ParseGGUFKV(path);
  ASSERT_TRUE(pairs);
  GGUFKeyValues expected = {{"tokenizer.ggml.tokens", std::monostate{}},
                            {"tokenizer.ggml.token_type", std::monostate{}},
                            {"empty", std::monostate{}},
                            {"nested", std::monostate{}},
                            {"after", std::string("still read")}};
  EXPECT_EQ(*pairs, expected);
}

// Larger than the reader's buffer: a vocabulary, a fixed-width array skipped past the buffer's
// end, and a string value that spans several refills.
TEST_F(GGUFReaderTest, ReadsAcrossTheReadBuffer) {
  std::vector<std::string> vocabulary;
  // Lengths run from 0 to 22, which with the eight-byte prefixes makes about 760,000 bytes.
  for (int i = 0; i < 40000; ++i) vocabulary.push_back(std::string(i % 23, 'a' + i % 26));
  // The 1,200,000 bytes are all ones, so a skip that ends too early reads an enormous length next
  // and loses the pairs behind the array.
  std::string scores(4 * 300'000, '\1');
  std::string longValue;
  // Running numbers rather than one repeated letter, so that a piece lost, doubled or swapped at a
  // refill changes the text. The value stays below the 1 MiB limit on strings.
  for (int i = 0; longValue.size() < 700'000; ++i) longValue += std::to_string(i) + ",";
  auto path = put(GGUFWriter()
                      .kv("first", std::uint16_t{1})
                      .stringArray("tokenizer.ggml.tokens", vocabulary)
                      .array("tokenizer.ggml.scores", GGUFType::Float32, 300'000, scores)
                      .kv("long", longValue)
                      .kv("after", "end"));
  auto pairs = ParseGGUFKV(path);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 5u);
  EXPECT_EQ(pairs->at("long"), GGUFValue(longValue));
  EXPECT_EQ(pairs->at("after"), GGUFValue(std::string("end")));
}

// Vocabularies spanning several refills of the reader, of every shape, with pairs around them.
TEST_F(GGUFReaderTest, SkipsVocabulariesOfEveryShapeWhole) {
  // Even the shape of empty strings alone takes 960,000 bytes at this count.
  constexpr std::size_t kStrings = 120000;
  for (const auto& shape : vocabularyShapes()) {
    auto path = put(GGUFWriter()
                        .kv("first", std::uint8_t{1})
                        .array("tokenizer.ggml.tokens", GGUFType::String, kStrings,
                               encodedVocabulary(shape, kStrings))
                        .kv("after", "end"));
    auto pairs = ParseGGUFKV(path);
    ASSERT_TRUE(pairs) << shape.name;
    GGUFKeyValues expected = {{"first", std::uint8_t{1}},
                              {"tokenizer.ggml.tokens", std::monostate{}},
                              {"after", std::string("end")}};
    EXPECT_EQ(*pairs, expected) << shape.name;
  }
}

// The two values differ in type as well, so the later pair has to replace the whole value.
TEST_F(GGUFReaderTest, LaterDuplicateKeyWins) {
  auto pairs = ParseGGUFKV(put(GGUFWriter().kv("k", "first").kv("k", std::uint32_t{2})));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at("k"), GGUFValue(std::uint32_t{2}));
}

// Cutting the file anywhere inside the second pair keeps exactly the first one.
TEST_F(GGUFReaderTest, HeaderCutInsideAPairKeepsThePairsBefore) {
  GGUFWriter writer;
  // The header goes on declaring three pairs however short the file is cut, so the reader meets
  // the end while it still expects more.
  writer.kv("general.architecture", "llama")
      .stringArray("vocab", {"a", "bb", "ccc"})
      .kv("last", std::uint32_t{1});
  const std::string whole = writer.bytes();
  const std::size_t start = writer.offsetOf("vocab");
  const std::size_t end = writer.offsetOf("last");
  // The first cut leaves nothing of the second pair; a cut at `end` is left out because it would
  // keep that pair whole.
  for (std::size_t cut = start; cut < end; ++cut) {
    auto pairs = ParseGGUFKV(put(whole.substr(0, cut), "cut.gguf"));
    ASSERT_TRUE(pairs) << "cut at " << cut;
    EXPECT_EQ(pairs->size(), 1u) << "cut at " << cut;
    EXPECT_TRUE(pairs->contains("general.architecture")) << "cut at " << cut;
  }
}

// The encoded pairs of a writer, without the fixed header.
std::string pairsOf(const GGUFWriter& writer) { return writer.bytes().substr(24); }

TEST_F(GGUFReaderTest, BrokenPairEndsTheReadingWithoutError) {
  // Times eight bytes this is 2^65, which wraps to 0 in 64 bits, so an unchecked product would
  // make the huge array look empty.
  const auto big = std::uint64_t{1} << 62;
  // One byte over the limit, with all the text present, so it is the limit and not the end of the
  // file that refuses it.
  const std::string tooLong = GGUFWriter::encode(std::uint64_t{(1 << 20) + 1}) +
                              std::string((1 << 20) + 1, 'x');
  // Nearly 2.9 million bytes of good strings come first, so the bad length turns up long after the
  // start of the array. The case declares 200000 strings, which keeps element 150000 within the
  // count.
  const std::string brokenDeepInside =
      encodedVocabulary(shapeNamed("numbered tokens"), 150000) + tooLong;
  // No elements follow, so the type itself has to be refused even though there is nothing to skip.
  const std::string elementType99 =
      GGUFWriter::encode(std::uint32_t{99}) + GGUFWriter::encode(std::uint64_t{0});
  // Type 13 is one past the highest value type of GGUF. In the last case (2^61 + 1) * 8 wraps to
  // 8, so an unchecked product would skip the next eight bytes as if they were the array and read
  // on.
  struct Case {
    std::string name;
    std::string brokenPair;
  } cases[] = {
      {"unknown value type", pairsOf(GGUFWriter().raw("bad", static_cast<GGUFType>(13), ""))},
      {"unknown element type", pairsOf(GGUFWriter().raw("bad", GGUFType::Array, elementType99))},
      {"string over 1 MiB", pairsOf(GGUFWriter().raw("bad", GGUFType::String, tooLong))},
      {"array element over 1 MiB", pairsOf(GGUFWriter().array("bad", GGUFType::String, 1, tooLong))},
      {"vocabulary element over 1 MiB deep inside",
       pairsOf(GGUFWriter().array("bad", GGUFType::String, 200000, brokenDeepInside))},
      {"string longer than the file",
       pairsOf(GGUFWriter().raw("bad", GGUFType::String, GGUFWriter::encode(std::uint64_t{1000})))},
      {"key longer than the file", GGUFWriter::encode(std::uint64_t{1} << 40)},
      {"huge count of numbers", pairsOf(GGUFWriter().array("bad", GGUFType::UInt64, big, ""))},
      {"huge count of strings", pairsOf(GGUFWriter().array("bad", GGUFType::String, big, ""))},
      {"huge count of arrays", pairsOf(GGUFWriter().array("bad", GGUFType::Array, big, ""))},
      {"count overflowing the byte size",
       pairsOf(GGUFWriter().array("bad", GGUFType::UInt64, (std::uint64_t{1} << 61) + 1, ""))},
  };
  for (const auto& c : cases) {
    // A good pair, the broken one, and a good pair that must not be reached.
    std::string bytes = GGUFWriter().kv("first", "kept").declaredPairs(3).bytes() + c.brokenPair +
                        pairsOf(GGUFWriter().kv("never", "read"));
    auto pairs = ParseGGUFKV(put(bytes, "broken.gguf"));
    // The parse still succeeds, and the broken pair's key must not appear in the result either.
    ASSERT_TRUE(pairs) << c.name << ": " << pairs.error().message();
    EXPECT_EQ(*pairs, (GGUFKeyValues{{"first", std::string("kept")}})) << c.name;
  }
}

// The largest possible count over a single pair: a reader that set memory aside for the declared
// number would fail here.
TEST_F(GGUFReaderTest, PairCountBeyondTheFileEndsAtTheEnd) {
  auto pairs = ParseGGUFKV(
      put(GGUFWriter().kv("a", std::uint8_t{1}).declaredPairs(~std::uint64_t{0})));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 1u);
}

TEST_F(GGUFReaderTest, ArrayNestingIsCappedAtEightLevels) {
  struct Case {
    int depth;
    // Whether the array is recorded and the pair after it reached; past the cap, reading ends at
    // the array.
    bool readOn;
  } cases[] = {{8, true}, {9, false}, {200000, false}};
  // Eight and nine stand on either side of the cap. The depth of 200000 would exhaust the stack of
  // a reader that recursed once per level without one.
  for (auto c : cases) {
    auto pairs = ParseGGUFKV(
        put(GGUFWriter().kv("first", "kept").nestedArray("deep", c.depth).kv("after", "x")));
    ASSERT_TRUE(pairs) << c.depth;
    EXPECT_EQ(pairs->contains("deep"), c.readOn) << c.depth;
    EXPECT_EQ(pairs->contains("after"), c.readOn) << c.depth;
    EXPECT_TRUE(pairs->contains("first")) << c.depth;
  }
}

// A large hostile header of maximal strings must not be mirrored in memory.
TEST_F(GGUFReaderTest, KeptTextIsCappedAt64MiB) {
  GGUFWriter writer;
  // Exactly the longest string allowed, so the limit on single strings does not end the reading
  // first.
  const std::string mebibyte(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) writer.kv(fmt::format("s{:02}", i), mebibyte);
  auto pairs = ParseGGUFKV(put(writer));
  ASSERT_TRUE(pairs);
  EXPECT_GE(pairs->size(), 60u);
  // The values of 64 pairs alone come to exactly 64 MiB, so with their keys they are over the cap.
  // The lower bound of 60 leaves room for how the rest is counted.
  EXPECT_LT(pairs->size(), 64u);
  EXPECT_FALSE(pairs->contains("s69"));
}

// Millions of tiny pairs would cost gigabytes of map entries: the reading stops at 65,536.
TEST_F(GGUFReaderTest, KeptPairsAreCappedAt65536) {
  // The keys are a few bytes long and the values numbers, so the cap on kept text is far off and
  // only the cap on pairs can stop the reading.
  GGUFWriter writer;
  for (int i = 0; i < 70000; ++i) writer.kv(fmt::format("k{}", i), std::uint8_t{1});
  auto pairs = ParseGGUFKV(put(writer));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 65536u);
  EXPECT_FALSE(pairs->contains("k69999"));
}

}  // namespace
}  // namespace quenlo::system
