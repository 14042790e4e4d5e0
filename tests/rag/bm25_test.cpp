// The keyword tokenizer and the BM25 index.
#include "rag/bm25.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TokenCase {
  std::string text;
  std::vector<std::string> tokens;
};

// A run of n Han characters gives 2n - 1 tokens: each character, followed by its pair with the
// next one. 语言教程 gives seven, and with "go" and "2024" the first case has nine. Order matters in
// the comparison.
TEST(Tokenize, SplitsHanIntoCharactersAndPairsAndOtherScriptsIntoWords) {
  const TokenCase cases[] = {
      {"Go语言教程2024", {"go", "语", "语言", "言", "言教", "教", "教程", "程", "2024"}},
      {"Hello, World! x_y-z", {"hello", "world", "x", "y", "z"}},
      {"Straße ÜBER Ωmega", {"straße", "über", "ωmega"}},
      {"语x言", {"语", "x", "言"}},  // no pair across a non-Han character
      {"中 文", {"中", "文"}},
      {"ひらがな漢字", {"ひらがな", "漢", "漢字", "字"}},  // kana are letters, not Han
      {"v٣٤ ab\xFF"
       "cd",
       {"v٣٤", "ab", "cd"}},  // other digits; a bad byte separates
      {"?!。，…", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokenize(c.text), c.tokens);
  }
}

// BM25 written out as a full scan over every document, the form the index must agree with
// to the last bit.
std::vector<BM25Result> ReferenceSearch(
    const std::vector<std::pair<std::string, std::string>>& docs, const std::string& query) {
  // One map of token counts per document, in the order of `docs`; `df` holds the number of
  // documents containing each token.
  std::vector<std::map<std::string, int>> tfs;
  std::map<std::string, int> df;
  double total = 0;
  for (const auto& [id, text] : docs) {
    auto tokens = Tokenize(text);
    std::map<std::string, int> tf;
    for (const auto& t : tokens) ++tf[t];
    // Runs over the distinct tokens, so a document adds one to `df` however often it repeats a
    // word: "apple apple" adds 2 to its own count but 1 here.
    for (const auto& [t, n] : tf) ++df[t];
    total += static_cast<double>(tokens.size());
    tfs.push_back(tf);
  }
  double n = static_cast<double>(docs.size());
  double avg = total / n;
  std::vector<BM25Result> results;
  for (size_t d = 0; d < docs.size(); ++d) {
    double dl = 0;
    // The counts of a document add up to its length in tokens, repeats included.
    for (const auto& [t, c] : tfs[d]) dl += c;
    double score = 0;
    // Query tokens are not made unique, so "comet comet the" adds the share of "comet" twice. The
    // order of the additions also matters, because the scores are compared for exact equality.
    for (const auto& t : Tokenize(query)) {
      auto found = tfs[d].find(t);
      if (found == tfs[d].end()) continue;
      // The 1 inside the logarithm keeps the weight positive even for a word found in every
      // document. With 3 documents, 2 of them holding the word, it is ln(1.5 / 2.5 + 1) = 0.470.
      double idf = std::log((n - df[t] + 0.5) / (df[t] + 0.5) + 1);
      double tf = found->second;
      // Repeats count for less and less, and documents longer than average are marked down. At
      // average length the factor is 2.5 / 2.5 = 1 for one occurrence and 5 / 3.5 = 1.43 for two.
      score += idf * tf * (1.5 + 1) / (tf + 1.5 * (1 - 0.75 + 0.75 * dl / avg));
    }
    if (score > 0) results.push_back({docs[d].first, score});
  }
  // Being stable, the sort leaves equal scores in the order of `docs`, so the index has to break
  // ties by order of addition to match.
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.Score > b.Score; });
  return results;
}

void ExpectSameRanking(const std::vector<BM25Result>& got, const std::vector<BM25Result>& want) {
  // A fatal assertion, so the loop below cannot read past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i].ID) << i;
    EXPECT_EQ(got[i].Score, want[i].Score) << i;  // identical, not merely close
  }
}

TEST(BM25Index, ScoresMatchAFullScanAfterAdditionsReplacementsAndRemovals) {
  const std::vector<std::string> words{"apple",  "pear", "知识", "库",     "vector",
                                       "search", "2024", "检索", "fusion", "rank"};
  // A fixed seed, with plain remainders in place of a library distribution, gives the same
  // documents on every run, as the standard fixes this generator's sequence.
  std::mt19937 random(7);
  std::vector<std::pair<std::string, std::string>> docs;
  BM25Index index;
  for (int d = 0; d < 60; ++d) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 12);
    for (int w = 0; w < length; ++w) text += words[random() % words.size()] + " ";
    std::string id = fmt::format("doc_{}_{:06}", d % 7, d);
    docs.emplace_back(id, text);
    index.AddDocument("kb", id, text);
  }
  // Replace one chunk, remove a third of the rest: the statistics follow.
  docs[3].second = "apple apple 知识库";
  // Adding an ID that is already there replaces its text. `docs` is changed in step so that the
  // reference scan sees the same contents.
  index.AddDocument("kb", docs[3].first, docs[3].second);
  auto survivors = docs;
  // The predicate also removes the document from the index, which keeps both sides equal. The
  // character code of '0' is 48, a multiple of 3, so IDs ending in 0, 3, 6 or 9 go: 24 of 60, less
  // the replaced one, leaves 37.
  std::erase_if(survivors, [&](const auto& doc) {
    bool gone = doc.first.back() % 3 == 0 && doc.first != docs[3].first;
    if (gone) index.RemoveDocument("kb", doc.first);
    return gone;
  });
  // The replaced chunk now sits where a fresh index would put it: last.
  std::rotate(std::find(survivors.begin(), survivors.end(), docs[3]),
              std::find(survivors.begin(), survivors.end(), docs[3]) + 1, survivors.end());

  EXPECT_EQ(index.Size(), survivors.size());
  for (const std::string query : {"apple", "知识库 检索", "pear pear search", "rank 2024 fusion"}) {
    SCOPED_TRACE(query);
    // The limit exceeds the number of documents, so nothing is cut off and the full ranking is
    // compared.
    ExpectSameRanking(index.Search(query, 1000), ReferenceSearch(survivors, query));
  }
}

// A few results of many: the search skips chunks that cannot make them, and must not skip one
// that can. Common and rare words, a repeated query word, ties between equal chunks.
TEST(BM25Index, TheBestFewMatchAFullScanWhateverTheLimit) {
  const std::vector<std::string> common{"the", "of", "and", "模型", "2024"};
  const std::vector<std::string> rare{"quasar", "nebula", "知识库", "pulsar", "comet", "orbit"};
  std::mt19937 random(11);
  std::vector<std::pair<std::string, std::string>> docs;
  BM25Index index;
  for (int d = 0; d < 400; ++d) {
    std::string text;
    // The bound is drawn again on each pass, so the length is not a single draw: a text has at
    // least 3 words and at most 22. Changing the loop would change all later draws.
    for (int w = 0; w < 3 + static_cast<int>(random() % 20); ++w) {
      text += (random() % 8 == 0 ? rare[random() % rare.size()] : common[random() % common.size()]) + " ";
    }
    // This hits d = 7, 57, up to 357, eight equal texts, so limits 1 and 3 are smaller than the
    // group of ties.
    if (d % 50 == 7) text = "quasar nebula";  // equal chunks: the earlier one ranks first
    docs.emplace_back(fmt::format("doc_{:06}", d), text);
    index.AddDocument("kb", docs.back().first, text);
  }
  for (const std::string query : {"the quasar", "of and the 模型 2024", "quasar nebula", "comet comet the", "知识库 orbit of"}) {
    for (int limit : {1, 3, 10}) {
      SCOPED_TRACE(fmt::format("{} / {}", query, limit));
      auto want = ReferenceSearch(docs, query);
      // The reference is ranked in full and cut afterwards, so a search that stops early must
      // still give exactly the head of the complete ranking.
      if (want.size() > static_cast<size_t>(limit)) want.resize(limit);
      ExpectSameRanking(index.Search(query, limit), want);
    }
  }
}

// Both matching texts have the average length of 2 tokens, so only the count differs: the scores
// come to about 0.470 for one "apple" and 0.671 for two.
TEST(BM25Index, TwiceTheWordRanksAboveOnce) {
  BM25Index index;
  index.AddDocument("kb", "once", "apple banana");
  index.AddDocument("kb", "twice", "apple apple");
  index.AddDocument("kb", "none", "cherry grape");
  auto hits = index.Search("apple", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ID, "twice");
  EXPECT_EQ(hits[1].ID, "once");
  EXPECT_GT(hits[0].Score, hits[1].Score);
}

TEST(BM25Index, NoTokensOrNoDocumentsFindNothing) {
  BM25Index index;
  EXPECT_THAT(index.Search("apple", 10), IsEmpty());
  index.AddDocument("kb", "a", "apple");
  // Punctuation alone yields no tokens, whereas "pear" below yields one that no document holds;
  // the two reach an empty result in different ways.
  EXPECT_THAT(index.Search("?!...", 10), IsEmpty());
  EXPECT_THAT(index.Search("pear", 10), IsEmpty());
}

TEST(BM25Index, ACollectionFilterAppliesBeforeTheMaximum) {
  BM25Index index;
  // These five score higher for "apple" than the "kb" chunks. If the filter ran after the cut to
  // two results, they would take both places and leave nothing.
  for (int i = 0; i < 5; ++i)
    index.AddDocument("other", fmt::format("o{}", i), "apple apple apple");
  index.AddDocument("kb", "k1", "apple and more words here");
  index.AddDocument("kb", "k2", "apple plus many other words in this chunk");
  auto hits = index.Search("apple", 2, "kb");
  ASSERT_EQ(hits.size(), 2u);
  // Both chunks hold the word once, but k1 has 5 tokens and k2 has 8, so the shorter one ranks
  // first.
  EXPECT_EQ(hits[0].ID, "k1");
  EXPECT_EQ(hits[1].ID, "k2");
  // The same chunk ID in two collections is two chunks.
  index.AddDocument("other", "k1", "pear");
  EXPECT_THAT(index.Search("pear", 10, "kb"), IsEmpty());
  EXPECT_EQ(index.Search("apple", 10, "kb").size(), 2u);
  // Five in "other", two in "kb", and the second "k1", which did not replace the first.
  EXPECT_EQ(index.Size(), 8u);
}

// `fresh` gets only the 50 documents that survive in `index`. Equal scores therefore require the
// removed ones to be gone from the document count, the word counts and the average length alike.
TEST(BM25Index, ManyRemovalsCompactWithoutChangingResults) {
  BM25Index index, fresh;
  for (int i = 0; i < 200; ++i) {
    std::string text = fmt::format("word{} common", i % 13);
    index.AddDocument("kb", fmt::format("c{}", i), text);
    if (i >= 150) fresh.AddDocument("kb", fmt::format("c{}", i), text);
  }
  for (int i = 0; i < 150; ++i) index.RemoveDocument("kb", fmt::format("c{}", i));
  // Removing an ID that was not added must leave the index as it was.
  index.RemoveDocument("kb", "unknown");
  // Of the survivors, 159, 172, 185 and 198 hold "word3" and lead; the other 46 tie on "common",
  // so the order of addition must have survived too.
  ExpectSameRanking(index.Search("common word3", 100), fresh.Search("common word3", 100));
}

// A knowledge base deleted takes its terms, chunk keys and postings with it: what stays is what
// an index of the other one alone would hold.
TEST(BM25Index, ACollectionRemovedGivesItsMemoryBack) {
  BM25Index index, other_alone;
  for (int i = 0; i < 20'000; ++i) {
    std::string id = fmt::format("f47ac10b-58cc-4372-a567-0e02b2c3d479_{:06}", i);
    index.AddDocument("deleted", id, fmt::format("line {} of the notes, unique term u{}", i, i));
    if (i % 10 == 0) {
      index.AddDocument("kept", id, fmt::format("kept words and k{}", i));
      other_alone.AddDocument("kept", id, fmt::format("kept words and k{}", i));
    }
  }
  const size_t before = index.MemoryBytes();
  std::vector<std::string> deleted;
  for (int i = 0; i < 20'000; ++i) deleted.push_back(fmt::format("f47ac10b-58cc-4372-a567-0e02b2c3d479_{:06}", i));
  index.RemoveDocuments("deleted", deleted);  // as the store deletes a knowledge base: at once
  EXPECT_LT(index.MemoryBytes(), before / 5);
  EXPECT_LT(index.MemoryBytes(), 2 * other_alone.MemoryBytes());
  ExpectSameRanking(index.Search("kept k10 words", 100), other_alone.Search("kept k10 words", 100));
  EXPECT_THAT(index.Search("u15 notes", 100), IsEmpty());
}

}  // namespace
}  // namespace quenlo::rag
