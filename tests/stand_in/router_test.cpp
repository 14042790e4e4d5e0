// Router mode: the model list built from the preset file and the models folder, the life of a
// model instance (load, evict, sleep, unload), per-model faults, reloads and the access key.
#include "engine_test_support.h"

#include <gmock/gmock.h>

#include <fstream>

namespace quenlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the answer, so a caller can check the sorting as well as the contents.
std::vector<std::string> listed_ids(const StandInProcess& engine) {
  std::vector<std::string> ids;
  const HttpAnswer list = get_json(engine, "/v1/models");
  for (const auto& entry : list.body["data"]) ids.push_back(entry["id"]);
  return ids;
}

TEST(StandInRouter, ListsPresetSectionsAndFolderEntriesSortedById) {
  StandInOptions options = two_model_options();
  // These two files share one folder and must appear as a single entry named Vision, with the
  // projector adding to what the model can take in.
  options.models.push_back({"Vision/model-Q8_0.gguf"});
  options.models.push_back({"Vision/mmproj-model-f16.gguf", {.projector = true, .vision = true, .audio = true}});
  // The preset text ends inside the [thinker] section, so the unknown key lands there.
  options.preset += "no-such-key = 1\n";  // an unknown key is ignored
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);

  // The order is by byte value, which puts capitals before small letters: Vision comes before
  // chat. Two models and one folder give three ids, the two preset sections the other two.
  EXPECT_THAT(listed_ids(*engine), ElementsAre("Chat-Q4_K_M", "Thinker-F16", "Vision", "chat", "thinker"));
  const Json chat = model_entry(*engine, "chat");
  EXPECT_EQ(chat["source"], "preset");
  EXPECT_EQ(chat["aliases"], Json::array({"default"}));
  // args and preset are copied from the answer itself, so they match by construction. What the
  // comparison tests is the value and the absence of further keys, such as failed.
  EXPECT_EQ(chat["status"], Json({{"value", "unloaded"}, {"args", chat["status"]["args"]},
                                  {"preset", chat["status"]["preset"]}}))
      << "no failed or exit_code before anything went wrong";
  EXPECT_THAT(chat["status"]["preset"].get<std::string>(), HasSubstr("ctx-size = 2048\n"));
  EXPECT_FALSE(chat.contains("meta")) << "meta only while the instance runs";
  const Json vision = model_entry(*engine, "Vision");
  EXPECT_EQ(vision["source"], "models_dir");
  EXPECT_EQ(vision["architecture"]["input_modalities"], Json::array({"text", "image", "audio"}));
  EXPECT_EQ(get_json(*engine, "/models").body["data"].size(), 5u) << "/models is the same list";
}

TEST(StandInRouter, LoadUnloadAndTheirRefusalsMatchTheRealEngine) {
  StandInOptions options = two_model_options();
  // Replaces the 0.05 seconds of two_model_options. The load must last long enough for the next
  // two requests to find the model still loading.
  options.env["STAND_IN_LOAD_SECONDS"] = "1";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  const Json chat = {{"model", "chat"}};

  EXPECT_EQ(post_json(*engine, "/models/load", chat).body, Json({{"success", true}}));
  EXPECT_EQ(model_entry(*engine, "chat")["status"]["value"], "loading");
  const HttpAnswer again = post_json(*engine, "/models/load", chat);
  EXPECT_EQ(again.status, 400);
  // Checked as text because the key order differs between errors: code comes first here, while the
  // 404 below starts with message. Comparing parsed JSON would not notice the difference.
  EXPECT_EQ(again.text, R"({"error":{"code":400,"message":"model is already running","type":"invalid_request_error"}})");
  ASSERT_EQ(wait_for_status(*engine, "chat", "loaded"), "loaded");
  EXPECT_EQ(model_entry(*engine, "chat")["meta"]["n_ctx"], 2048);

  EXPECT_EQ(post_json(*engine, "/models/unload", chat).status, 200);
  // Sent right after the first unload with no wait between them, so the model must already count
  // as not running when that first answer arrives.
  const HttpAnswer twice = post_json(*engine, "/models/unload", chat);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["error"]["message"], "model is not running");
  const HttpAnswer unknown = post_json(*engine, "/models/load", {{"model", "NoSuchModel"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text, R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})");
  EXPECT_EQ(get_json(*engine, "/v1/models/chat").status, 404) << "the real engine has no per-model route";
  // Goes through the client directly, as the helpers cover only GET and POST. The ASSERT that
  // follows guards the dereference, since a failed connection gives an empty result.
  const auto removed = engine->client().Delete("/models?model=chat");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 500);
  EXPECT_EQ(Json::parse(removed->body)["error"]["message"], "model name=chat is not removable (not from cache)");
  // The same unknown name gets 400 with its own message here, but 404 from the load route above.
  const HttpAnswer unload_unknown = post_json(*engine, "/models/unload", {{"model", "NoSuchModel"}});
  EXPECT_EQ(unload_unknown.status, 400);
  EXPECT_EQ(unload_unknown.body["error"]["message"], "model is not found");
}

TEST(StandInRouter, ModelsMaxEvictsTheOtherInstanceAndIdleOnesFallAsleep) {
  StandInOptions options = two_model_options();
  // One slot forces the second load to push out the first model, and the two idle seconds let the
  // second model fall asleep within the roughly 10 seconds that wait_for_status allows.
  options.flags = {"--models-max", "1", "--sleep-idle-seconds", "2"};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);

  post_json(*engine, "/models/load", {{"model", "chat"}});
  ASSERT_EQ(wait_for_status(*engine, "chat", "loaded"), "loaded");
  post_json(*engine, "/models/load", {{"model", "thinker"}});
  // Read at once, without polling: by the time the load of thinker is answered, chat must already
  // be unloaded. As args and preset are read back from the list, an extra failed or exit_code key
  // is what would break the match.
  EXPECT_EQ(model_entry(*engine, "chat")["status"], Json({{"value", "unloaded"},
                                                          {"args", model_entry(*engine, "chat")["status"]["args"]},
                                                          {"preset", model_entry(*engine, "chat")["status"]["preset"]}}))
      << "an evicted model is unloaded without failure";
  // The wait passes through loading and loaded on its own, because wait_for_status ignores every
  // value but the one asked for.
  ASSERT_EQ(wait_for_status(*engine, "thinker", "sleeping"), "sleeping");
  EXPECT_TRUE(model_entry(*engine, "thinker").contains("meta"));
  EXPECT_EQ(post_json(*engine, "/v1/chat/completions", user_message("thinker", "hi")).status, 200);
  // This check has to follow the request closely, since the model may fall asleep again after two
  // more idle seconds.
  EXPECT_EQ(model_entry(*engine, "thinker")["status"]["value"], "loaded") << "a request wakes it";
}

// One request and the answer it must get. Accepted requests are listed too, with status 200 and an
// empty message, which turns the message check off. The name becomes part of the test name, so it
// must be unique in the list and made of characters GoogleTest accepts there.
struct RefusedRequest {
  std::string name;
  std::vector<std::string> flags;
  std::string path;
  Json body;
  int status;
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusedRequest& value, std::ostream* out) { *out << value.name; }

class StandInModelRouting : public ::testing::TestWithParam<RefusedRequest> {};

TEST_P(StandInModelRouting, AnswersLikeTheRealRouter) {
  StandInOptions options = two_model_options();
  options.flags = GetParam().flags;
  // Each case starts its own engine, so no model is loaded beforehand and a 200 means that the
  // request itself caused the load.
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  const HttpAnswer answer = post_json(*engine, GetParam().path, GetParam().body);
  EXPECT_EQ(answer.status, GetParam().status) << answer.text;
  // An empty message marks a case that should succeed, where the body has no error object to look
  // into.
  if (!GetParam().message.empty()) {
    EXPECT_EQ(answer.body["error"]["message"], GetParam().message);
  }
}

// Several rows work as pairs. With --no-models-autoload the same chat request gets 400 on the
// plain path and 200 with autoload=true in the query, so the query wins over the flag. The
// embeddings row names its model only in the URL and is refused, which shows that a POST takes the
// name from the body. The adapter row sends an array, which has no place for a model name. The
// name default reaches the chat section through its alias.
INSTANTIATE_TEST_SUITE_P(
    Requests, StandInModelRouting,
    ::testing::Values(
        RefusedRequest{"NoModelName", {}, "/v1/chat/completions",
                       {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}, 400,
                       "model name is missing from the request"},
        RefusedRequest{"UnknownModel", {}, "/v1/chat/completions", user_message("Nope", "hi"), 400,
                       "model 'Nope' not found"},
        RefusedRequest{"PostIgnoresTheModelQuery", {}, "/v1/embeddings?model=chat", {{"input", "hi"}}, 400,
                       "model name is missing from the request"},
        RefusedRequest{"NotLoadedWithoutAutoload", {"--no-models-autoload"}, "/v1/chat/completions",
                       user_message("chat", "hi"), 400, "model is not loaded"},
        RefusedRequest{"AutoloadQueryOverrides", {"--no-models-autoload"}, "/v1/chat/completions?autoload=true",
                       user_message("chat", "hi"), 200, ""},
        RefusedRequest{"AutoloadThroughAlias", {}, "/v1/chat/completions", user_message("default", "hi"), 200, ""},
        RefusedRequest{"LoraUpdateCannotBeRouted", {}, "/lora-adapters", Json::array({{{"id", 0}, {"scale", 0.5}}}),
                       400, "model name is missing from the request"}),
    [](const auto& info) { return info.param.name; });

// A faults text and the trace it must leave in the engine's output. The name follows the same
// rules as in RefusedRequest, as it too becomes part of a test name.
struct LoadFault {
  std::string name;
  std::string faults;
  std::string output;  // a line the failing instance prints
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoadFault& value, std::ostream* out) { *out << value.name; }

class StandInLoadFaults : public ::testing::TestWithParam<LoadFault> {};

TEST_P(StandInLoadFaults, FailedLoadShowsUnloadedFailedWithExitCode) {
  StandInOptions options = two_model_options();
  options.faults = GetParam().faults;
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  post_json(*engine, "/models/load", {{"model", "chat"}});
  // The model also starts out as unloaded, so this wait relies on the status having changed to
  // loading before the load request is answered. Otherwise the starting state would satisfy it,
  // and the checks below would run too early.
  ASSERT_EQ(wait_for_status(*engine, "chat", "unloaded"), "unloaded");
  const Json status = model_entry(*engine, "chat")["status"];
  EXPECT_EQ(status["failed"], true);
  EXPECT_EQ(status["exit_code"], 1);
  EXPECT_THAT(engine->output(), HasSubstr(GetParam().output));
  // The fault is still in force, so a request that needs the model cannot bring it up and gets a
  // 500 naming the model.
  const HttpAnswer chat = post_json(*engine, "/v1/chat/completions", user_message("chat", "hi"));
  EXPECT_EQ(chat.status, 500);
  EXPECT_EQ(chat.body["error"]["message"], "model name=chat failed to load");
}

// The last row sets its fault under [*] instead of [chat], so it also checks that the general
// section reaches a single model.
INSTANTIATE_TEST_SUITE_P(
    Faults, StandInLoadFaults,
    ::testing::Values(LoadFault{"Injected", "[chat]\nload-fails = 1\n", "injected load failure"},
                      LoadFault{"GpuOutOfMemory", "[chat]\noom = gpu\n", "cudaMalloc failed: out of memory"},
                      LoadFault{"RamOutOfMemory", "[*]\noom = ram\n", "std::bad_alloc"}),
    [](const auto& info) { return info.param.name; });

TEST(StandInRouter, BrokenFilesFailToLoadLikeTheRealEngine) {
  StandInOptions options = two_model_options();
  // Both sections point at files that do not exist yet. The list is built without them, and they
  // matter only once a load is asked for.
  options.preset += "\n[vision]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\nmmproj = {work_dir}/mmproj-broken.gguf\n"
                    "\n[truncated]\nmodel = {work_dir}/truncated.gguf\n";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // Written after the start because the folder's path comes from the running engine. Each stream
  // is a temporary that closes at the end of its statement, so the bytes are in the file before
  // the first load. Three bytes are fewer than the four of the GGUF magic.
  std::ofstream(engine->work_dir() / "truncated.gguf") << "GGU";
  std::ofstream(engine->work_dir() / "mmproj-broken.gguf") << "not a model";

  for (const std::string model : {"vision", "truncated"}) {
    post_json(*engine, "/models/load", {{"model", model}});
    ASSERT_EQ(wait_for_status(*engine, model, "unloaded"), "unloaded");
    EXPECT_EQ(model_entry(*engine, model)["status"]["failed"], true) << model;
  }
  EXPECT_THAT(engine->output(), HasSubstr("Failed to load CLIP model"));
  EXPECT_THAT(engine->output(), HasSubstr("invalid magic characters"));

  // The program's remedy: the preset without the projector, re-read, then the load succeeds.
  engine->write_preset("[vision]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\n");
  // The rewritten preset counts only after this request; without it the engine would go on using
  // the section that names the broken projector.
  EXPECT_EQ(get_json(*engine, "/v1/models?reload=1").status, 200);
  post_json(*engine, "/models/load", {{"model", "vision"}});
  EXPECT_EQ(wait_for_status(*engine, "vision", "loaded"), "loaded");
}

TEST(StandInRouter, FaultsFileDrivesRetriesAndCrashes) {
  StandInOptions options = two_model_options();
  // The settings play out over two loads: the first fails with status 139, the second succeeds and
  // the instance crashes one second later.
  options.faults = "[chat]\nload-fails-first = 1\ncrash-after-seconds = 1\nexit-code = 139\n";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);

  post_json(*engine, "/models/load", {{"model", "chat"}});
  ASSERT_EQ(wait_for_status(*engine, "chat", "unloaded"), "unloaded");
  EXPECT_EQ(model_entry(*engine, "chat")["status"]["exit_code"], 139) << "first load fails";
  post_json(*engine, "/models/load", {{"model", "chat"}});
  // One second of life is long beside the 20 ms between polls, so the loaded state is seen before
  // the crash ends it.
  ASSERT_EQ(wait_for_status(*engine, "chat", "loaded"), "loaded");
  ASSERT_EQ(wait_for_status(*engine, "chat", "unloaded"), "unloaded") << "then crashes after loading";
  EXPECT_EQ(model_entry(*engine, "chat")["status"]["failed"], true);

  // No restart or reload follows: the next load has to pick up the new faults by itself, unlike a
  // changed preset.
  engine->write_faults("[chat]\ncrash-after-seconds = 0.1\ncrash-mode = vanish\n");
  post_json(*engine, "/models/load", {{"model", "chat"}});
  EXPECT_EQ(wait_for_status(*engine, "chat", "absent"), "absent") << "a vanishing crash leaves the list";
  // The vanished model is still in the preset, so reading it again brings the entry back as
  // unloaded.
  get_json(*engine, "/v1/models?reload=1");
  EXPECT_EQ(model_entry(*engine, "chat")["status"]["value"], "unloaded") << "until the next reload";
}

TEST(StandInRouter, OnlyReloadEqualsOneReReadsPresetsAndFolder) {
  StandInOptions options = two_model_options();
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // Added after the start, so the file can enter the list only if the folder is read again.
  write_gguf_file(engine->models_dir() / "Added-Q4_0.gguf");

  // Each round looks at the list first and sends its path afterwards, so the effect of a path
  // shows in the next round: the second round checks what ?reload did, the third what ?reload=
  // did. listed_ids itself asks for the plain /v1/models, which must not re-read the folder
  // either.
  for (const std::string path : {"/models?reload", "/models?reload=", "/v1/models"}) {
    EXPECT_THAT(listed_ids(*engine), ::testing::Not(::testing::Contains("Added-Q4_0"))) << path;
    get_json(*engine, path);
  }
  // The quotes are part of the search, so the name must stand as a complete JSON string and not as
  // a piece of a longer path.
  EXPECT_THAT(get_json(*engine, "/v1/models?reload=1").text, HasSubstr("\"Added-Q4_0\""));
}

TEST(StandInRouter, PresetValuesLoseEverythingAfterHashOrSemicolon) {
  StandInOptions options;
  options.models = {{"a#1.gguf"}};
  // Both marks are covered. "1024 ; comment" becomes 1024 with the blank before the semicolon
  // removed too, and the model path ending in a#1.gguf is cut down to one ending in a.
  options.preset = "[a]\nmodel = {models_dir}/a#1.gguf\nctx-size = 1024 ; comment\n";
  options.env["STAND_IN_LOAD_SECONDS"] = "0.05";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  const Json status = model_entry(*engine, "a")["status"];
  EXPECT_THAT(status["preset"].get<std::string>(), HasSubstr("ctx-size = 1024\n"));
  EXPECT_EQ(status["args"].back(), (engine->models_dir() / "a").string()) << "the path is cut at '#'";
  post_json(*engine, "/models/load", {{"model", "a"}});
  // The file a#1.gguf exists, but the shortened path names no file, so the load must fail. As in
  // the other load tests, the wait counts on the status leaving unloaded before the load is
  // answered.
  EXPECT_EQ(wait_for_status(*engine, "a", "unloaded"), "unloaded");
  EXPECT_EQ(model_entry(*engine, "a")["status"]["failed"], true);
}

// One request with the status it must get. Empty headers mean that no key is sent at all.
struct KeyCase {
  std::string method;
  std::string path;
  httplib::Headers headers;
  int status;
};

TEST(StandInRouter, ApiKeyGuardsEverythingButHealthAndTheModelList) {
  StandInOptions options = two_model_options();
  options.env["LLAMA_API_KEY"] = "sekrit";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // The order matters for the loads: the rejected ones must leave chat untouched, because loading
  // a running model gives 400 and the accepted load would then miss its 200. The DELETE row sends
  // no key and expects 500, the answer for a model that cannot be removed, so the request got past
  // the key check. The last row sends the key in x-api-key instead of a Bearer header.
  const std::vector<KeyCase> cases = {
      {"GET", "/health", {}, 200},
      {"GET", "/v1/models?reload=1", {}, 200},
      {"GET", "/models", {}, 200},
      {"DELETE", "/models?model=chat", {}, 500},
      {"POST", "/models/load", {}, 401},
      {"POST", "/models/load", {{"Authorization", "Bearer wrong"}}, 401},
      {"GET", "/props", {}, 401},
      {"POST", "/v1/chat/completions", {}, 401},
      {"POST", "/models/load", {{"Authorization", "Bearer sekrit"}}, 200},
      {"POST", "/v1/chat/completions", {{"x-api-key", "sekrit"}}, 200},
  };
  auto client = engine->client();
  for (const auto& c : cases) {
    // Every POST carries the same chat message. The load route needs only its model field, so one
    // body serves all the POST rows.
    httplib::Result result = c.method == "GET"      ? client.Get(c.path, c.headers)
                             : c.method == "DELETE" ? client.Delete(c.path, c.headers)
                                                    : client.Post(c.path, c.headers, user_message("chat", "hi").dump(),
                                                                  "application/json");
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(result->body, R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
    }
  }
  // The record tells only that a key was set, the counterpart of the false expected in the
  // command-line test.
  EXPECT_EQ(engine->launch_records().front()["llama_api_key_set"], true);
}

}  // namespace
}  // namespace quenlo::testing
