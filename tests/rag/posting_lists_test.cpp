// The keyword index's compressed postings against plain vectors of the same postings.
#include "rag/posting_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quenlo::rag {
namespace {

struct Posting {
  uint32_t doc;
  uint32_t tf;
  bool operator==(const Posting&) const = default;
};

std::vector<Posting> ReadAll(const PostingLists& lists, uint32_t term) {
  std::vector<Posting> read;
  for (auto cursor = lists.Read(term); !cursor.Done(); cursor.Next()) read.push_back({cursor.Doc(), cursor.Tf()});
  return read;
}

struct ListShape {
  std::string name;
  size_t postings;
  uint32_t max_gap;  // gaps drawn from 1..max_gap
  uint32_t max_tf;   // counts drawn from 1..max_tf
};

// Lists written side by side, so their slices interleave in the pool, each long enough to run
// through every slice size and many skip points; the large gaps and counts take several bytes
// and so cross slice ends.
TEST(PostingLists, ListsReadBackAndSkipAsPlainVectorsDo) {
  const ListShape shapes[] = {
      {"one posting", 1, 1, 1},
      {"dense, counts of one", 20'000, 1, 1},
      {"dense, small counts", 20'000, 2, 4},
      {"sparse", 5'000, 5'000, 1},
      {"huge gaps and counts", 3'000, 1'000'000, 4'000'000'000u},
  };
  std::mt19937 random(3);
  PostingLists lists;
  std::vector<std::vector<Posting>> want(std::size(shapes));
  std::vector<uint32_t> next_doc(std::size(shapes), 0);
  for (bool more = true; more;) {
    more = false;
    for (uint32_t term = 0; term < std::size(shapes); ++term) {
      const ListShape& shape = shapes[term];
      if (want[term].size() == shape.postings) continue;
      more = true;
      const uint32_t tf = 1 + static_cast<uint32_t>(random() % shape.max_tf);
      lists.Append(term, next_doc[term], tf);
      want[term].push_back({next_doc[term], tf});
      next_doc[term] += 1 + static_cast<uint32_t>(random() % shape.max_gap);
    }
  }

  for (uint32_t term = 0; term < std::size(shapes); ++term) {
    SCOPED_TRACE(shapes[term].name);
    EXPECT_EQ(ReadAll(lists, term), want[term]);
    // Skipping to ever later docs, sometimes just past one, sometimes far: each lands on the
    // first posting at or after its target.
    auto cursor = lists.Read(term);
    for (uint32_t target = 0; target < next_doc[term]; target += 1 + static_cast<uint32_t>(random() % 700)) {
      cursor.SkipTo(target);
      auto expected = std::lower_bound(want[term].begin(), want[term].end(), target,
                                       [](const Posting& p, uint32_t doc) { return p.doc < doc; });
      ASSERT_EQ(cursor.Done(), expected == want[term].end()) << target;
      if (cursor.Done()) break;
      ASSERT_EQ(cursor.Doc(), expected->doc) << target;
      ASSERT_EQ(cursor.Tf(), expected->tf) << target;
    }
  }
  EXPECT_TRUE(lists.Read(99).Done());  // a term never seen
}

TEST(PostingLists, RenumberingKeepsThePostingsOfKeptDocsUnderTheirNewNumbers) {
  PostingLists lists;
  for (uint32_t doc = 0; doc < 3'000; ++doc) {
    lists.Append(0, doc, 1 + doc % 3);
    if (doc % 7 == 0) lists.Append(1, doc, 2);
  }
  // Every third doc goes; the rest close up.
  std::vector<uint32_t> renumbered(3'000, PostingLists::kNoDoc);
  uint32_t kept = 0;
  for (uint32_t doc = 0; doc < 3'000; ++doc) {
    if (doc % 3 != 0) renumbered[doc] = kept++;
  }
  // Term 1 becomes term 0, term 0 term 1; term 2 goes.
  lists.Append(2, 2'999, 1);
  const uint32_t terms[] = {1, 0, PostingLists::kNoDoc};
  lists.Renumber(renumbered, terms);

  std::vector<Posting> want0, want1;
  for (uint32_t doc = 0; doc < 3'000; ++doc) {
    if (renumbered[doc] == PostingLists::kNoDoc) continue;
    want1.push_back({renumbered[doc], 1 + doc % 3});
    if (doc % 7 == 0) want0.push_back({renumbered[doc], 2});
  }
  EXPECT_EQ(ReadAll(lists, 0), want0);
  EXPECT_EQ(ReadAll(lists, 1), want1);
  EXPECT_TRUE(lists.Read(2).Done());
  auto cursor = lists.Read(1);
  cursor.SkipTo(1'500);
  EXPECT_EQ(cursor.Doc(), 1'500u);  // the skip points were made again for the new numbers
}

}  // namespace
}  // namespace quenlo::rag
