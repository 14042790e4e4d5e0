// The in-memory index: each approximate score within its bound of the exact score, the exact k
// best always among the candidates, on vectors made to strain the 8-bit codes; and entries that
// keep their IDs and vectors through removals and overwrites.
#include "rag/vector_store_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "rag/top_k.h"

namespace quenlo::rag {
namespace {

std::vector<double> Normal(size_t n, uint64_t seed, double scale = 1) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(n);
  for (double& x : v) x = scale * normal(random);
  return v;
}

std::vector<double> Plus(std::vector<double> a, const std::vector<double>& b, double times) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += times * b[i];
  return a;
}

std::vector<std::vector<double>> NormalVectors(size_t count, size_t n, uint64_t seed) {
  std::vector<std::vector<double>> vectors;
  for (size_t i = 0; i < count; ++i) vectors.push_back(Normal(n, seed + i));
  return vectors;
}

struct BoundCase {
  std::string name;
  std::vector<std::vector<double>> vectors;
  std::vector<double> query;
  int k;
  size_t most_candidates;  // for k: the bound must leave at most this many
};

// Exact scores climb by steps far below what the codes resolve: every vector has the same codes.
BoundCase NearTies() {
  auto base = Normal(100, 1), query = Normal(100, 2);
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 30; ++i) vectors.push_back(Plus(base, query, i * 1e-9));
  vectors.push_back(vectors.back());  // ties with the best: the earlier one ranks first
  return {"near_ties_at_the_kth_place", vectors, query, 5, vectors.size()};
}

// The scores hang on components that all round to code 0 next to one large component.
BoundCase TinyBesideLarge() {
  auto query = Normal(64, 3);
  query[0] = 0;
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 20; ++i) {
    auto v = Normal(64, 100 + i, 1e-3);
    v[0] = 1e3;
    vectors.push_back(v);
  }
  return {"tiny_components_beside_a_large_one", vectors, query, 3, vectors.size()};
}

// A query whose one large component leaves its other ones to coarse 16-bit codes.
BoundCase QueryWithOneLargeComponent() {
  auto query = Normal(64, 4, 1e-3);
  query[5] = 1e3;
  return {"query_with_one_large_component", NormalVectors(40, 64, 200), query, 4, 40};
}

// Beyond the magnitudes the bound covers, and partly subnormal: such entries are always candidates.
BoundCase ExtremeMagnitudes() {
  auto query = Normal(16, 5);
  auto vectors = NormalVectors(10, 16, 300);
  vectors.push_back(Plus(std::vector<double>(16), query, 1e-140));  // the best, below the range
  vectors.push_back(Plus(std::vector<double>(16), Normal(16, 6), 1e140));
  auto subnormal = Normal(16, 7, 1e-310);
  subnormal[0] = 1;
  vectors.push_back(subnormal);
  return {"magnitudes_outside_the_bounded_range", vectors, query, 2, vectors.size()};
}

// Scores of about 1 from vectors so small that the squares of their rounding errors underflow:
// measured, the codes would look exact.
BoundCase UnderflowingErrors() {
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 10; ++i) vectors.push_back(Normal(64, 800 + i, 1e-160));
  return {"rounding_errors_that_underflow", vectors, Normal(64, 15, 1e150), 3, vectors.size()};
}

BoundCase NotFinite() {
  auto vectors = NormalVectors(10, 16, 400);
  vectors[2][3] = std::numeric_limits<double>::quiet_NaN();
  vectors[7][0] = std::numeric_limits<double>::infinity();
  return {"elements_not_finite", vectors, Normal(16, 8), 3, vectors.size()};
}

// Every other vector points away from the query, so the zero vector (score 0) is the best.
BoundCase ZeroVectorBest() {
  auto query = Normal(32, 9);
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 15; ++i) vectors.push_back(Plus(Normal(32, 500 + i, 0.1), query, -1));
  vectors.insert(vectors.begin() + 6, std::vector<double>(32));
  return {"zero_vector_scores_best", vectors, query, 1, vectors.size()};
}

// Codes at their largest over a length where 16-bit query codes would overflow a 32-bit sum.
BoundCase LongVectors() {
  const size_t n = 20'000;
  std::vector<double> ones(n, 1), alternating(n), halves(n, 1);
  for (size_t i = 0; i < n; ++i) alternating[i] = i % 2 == 0 ? 1 : -1;
  for (size_t i = n / 2; i < n; ++i) halves[i] = -0.5;
  return {"long_vectors_of_largest_codes", {alternating, halves, ones, Plus(ones, alternating, 0.01)},
          ones, 1, 4};
}

std::vector<BoundCase> BoundCases() {
  return {
      {"normal_768", NormalVectors(400, 768, 10), Normal(768, 11), 10, 80},
      NearTies(),
      TinyBesideLarge(),
      QueryWithOneLargeComponent(),
      ExtremeMagnitudes(),
      UnderflowingErrors(),
      NotFinite(),
      ZeroVectorBest(),
      LongVectors(),
      {"query_below_the_bounded_range", NormalVectors(12, 16, 600), Normal(16, 12, 1e-140), 3, 12},
  };
}

std::unique_ptr<MemIndex> Indexed(const std::vector<std::vector<double>>& vectors) {
  auto index = std::make_unique<MemIndex>(0);
  for (size_t i = 0; i < vectors.size(); ++i) index->Insert("v" + std::to_string(i), vectors[i]);
  return index;
}

TEST(MemIndexBound, EveryScoreIsWithinItsBound) {
  for (const auto& c : BoundCases()) {
    SCOPED_TRACE(c.name);
    const auto index = Indexed(c.vectors);
    // With k past the count there is no cut-off: every entry comes back.
    auto every = index->Candidates(c.query, static_cast<int>(c.vectors.size()) + 1);
    ASSERT_EQ(every.size(), c.vectors.size());
    for (const auto& hit : every) {
      EXPECT_EQ(hit.id, "v" + std::to_string(hit.pos));
      double exact = ExactScore(c.query, c.vectors[hit.pos]);
      if (std::isnan(exact)) continue;  // never ranked
      EXPECT_LE(std::abs(hit.score - exact), hit.bound) << "entry " << hit.pos;
    }
  }
}

TEST(MemIndexBound, TheExactBestAreAmongTheCandidates) {
  for (const auto& c : BoundCases()) {
    SCOPED_TRACE(c.name);
    const auto index = Indexed(c.vectors);
    TopK best(static_cast<size_t>(c.k));
    for (size_t i = 0; i < c.vectors.size(); ++i) best.Offer(i, ExactScore(c.query, c.vectors[i]));
    auto candidates = index->Candidates(c.query, c.k);
    std::set<size_t> found;
    for (const auto& hit : candidates) found.insert(hit.pos);
    for (const auto& [pos, score] : std::move(best).Sorted()) EXPECT_TRUE(found.contains(pos)) << "entry " << pos;
    EXPECT_LE(candidates.size(), c.most_candidates);
  }
}

TEST(MemIndex, QueriesThatFindNothing) {
  const auto index = Indexed(NormalVectors(5, 8, 700));
  EXPECT_TRUE(index->Candidates(std::vector<double>(8), 3).empty());  // norm 0
  EXPECT_TRUE(index->Candidates(Normal(7, 13), 3).empty());           // another length
  EXPECT_TRUE(MemIndex(8).Candidates(Normal(8, 14), 3).empty());    // nothing held
}

// The IDs differ in length, so an entry moved within the index must take exactly its own.
TEST(MemIndex, EntriesKeepTheirIdsAndVectorsThroughRemovalsAndOverwrites) {
  const std::vector<std::string> ids{"a", "bb_000001", "c", "dddddddddddddddddddddddddd_000002",
                                     "e_3", "ff"};
  MemIndex index(0);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<double> basis(ids.size());
    basis[i] = 1;
    index.Insert(ids[i], basis);
  }
  // Each entry is found by the query along its own vector, scoring about 1; the others about 0.
  auto pointed_at = [&index](size_t axis) {
    std::vector<double> query(6);
    query[axis] = 1;
    std::vector<std::string> near_one;
    for (const auto& hit : index.Candidates(query, 100)) {
      if (hit.score > 0.5) near_one.push_back(hit.id);
    }
    return near_one;
  };

  EXPECT_EQ(index.RemoveIf([](const std::string& id) { return id == "a" || id == "c" || id == "ff"; }), 3u);
  EXPECT_EQ(index.Size(), 3u);
  EXPECT_EQ(pointed_at(1), std::vector<std::string>{"bb_000001"});
  EXPECT_EQ(pointed_at(3), std::vector<std::string>{"dddddddddddddddddddddddddd_000002"});
  EXPECT_EQ(pointed_at(4), std::vector<std::string>{"e_3"});
  EXPECT_TRUE(pointed_at(0).empty());

  index.Overwrite(std::vector<std::string>{"e_3", "gg"},
                  std::vector<std::vector<double>>{{1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}});
  EXPECT_EQ(index.Size(), 4u);
  EXPECT_EQ(pointed_at(0), std::vector<std::string>{"e_3"});
  EXPECT_TRUE(pointed_at(4).empty());
  EXPECT_EQ(pointed_at(2), std::vector<std::string>{"gg"});
  auto all = index.Candidates(std::vector<double>{1, 1, 1, 1, 1, 1}, 100);
  std::vector<std::string> order;
  for (const auto& hit : all) order.push_back(hit.id);
  EXPECT_EQ(order, (std::vector<std::string>{"bb_000001", "dddddddddddddddddddddddddd_000002", "e_3", "gg"}));
}

}  // namespace
}  // namespace quenlo::rag
