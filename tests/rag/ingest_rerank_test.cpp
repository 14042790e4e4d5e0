// Reranking of knowledge-base hits: the reranker's order when it answers, the hybrid order when
// it does not, and no request at all without a reranking model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/client.h"
#include "rag/knowledge_bases_rerank.h"
#include "support/local_server.h"
#include "support/log_capture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;

// The "index" in a reranker's reply counts positions in this list, so index 2 means d_000002.
std::vector<HybridSearchResult> hits() {
  return {{.ID = "d_000000", .ChunkContent = "zero"}, {.ID = "d_000001", .ChunkContent = "one"},
          {.ID = "d_000002", .ChunkContent = "two"}};
}

std::vector<std::string> ids(const std::vector<HybridSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& result : results) out.push_back(result.ID);
  return out;
}

TEST(RerankHits, TakesTheRerankersOrderOrKeepsTheHybridOne) {
  testing::LocalServer server;
  int status = 200;
  // The handler reads status by reference, so setting it to 501 below turns this same server from
  // one that reranks into one that refuses. Index 9 lies beyond the three documents sent and has
  // to be dropped rather than looked up.
  server.on_post("/v1/rerank", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(status == 200 ? R"({"results":[{"index":2,"relevance_score":0.9},{"index":9,"relevance_score":0.5},)"
                                    R"({"index":0,"relevance_score":0.1}]})"
                                  : R"({"error":{"code":501,"message":"This server does not support reranking."}})",
                    "application/json");
  });
  server.start();
  const llm::Client client(server.url(), "");
  testing::LogCapture logs;

  // Index 2 and then index 0 survive. "one" is left out because the reply does not mention it.
  EXPECT_THAT(ids(RerankHits(Context::background(), client, "ranker", "q", hits(), 0)),
              ElementsAre("d_000002", "d_000000"));
  auto sent = nlohmann::json::parse(server.requests().back().body);
  EXPECT_EQ(sent["model"], "ranker");
  // The limit passed above is 0, and the request then asks for 5.
  EXPECT_EQ(sent["top_n"], 5);
  EXPECT_EQ(sent["documents"], nlohmann::json({"zero", "one", "two"}));

  status = 501;
  EXPECT_THAT(ids(RerankHits(Context::background(), client, "chat", "q", hits(), 3)),
              ElementsAre("d_000000", "d_000001", "d_000002"));
  auto warning = logs.find("[rag] rerank failed, fallback to hybrid results");
  ASSERT_TRUE(warning);
  // "before" is the number of hits handed in, and the fallback kept all three.
  EXPECT_EQ(testing::field(*warning, "before"), 3);

  // Comparing the request count before and after shows that the hits came back without the server
  // being asked.
  const size_t requests = server.requests().size();
  EXPECT_EQ(RerankHits(Context::background(), client, "", "q", hits(), 3).size(), 3u);
  EXPECT_EQ(server.requests().size(), requests);
}

}  // namespace
}  // namespace quenlo::rag
