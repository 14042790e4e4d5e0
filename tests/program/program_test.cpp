// The real program in a temporary application folder, with the stand-in engine as its engine,
// driven only through the page bridge as the page drives it.
#include <gmock/gmock.h>

#include <csignal>

#include "program_fixture.h"

namespace quenlo::app::testing {
namespace {

// Reduces a stream to the order of its event types. A run of token events counts once because the
// number of pieces may vary; other repeats stay, so user_message, token, token, done gives
// user_message, token, done, while two errors in a row remain two.
std::vector<std::string> streamTypes(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) {
    std::string type = event["type"];
    if (!types.empty() && types.back() == type && type == "token") continue;
    types.push_back(type);
  }
  return types;
}

// Holds once one status has reported a ready model, even if a later one does not. value() supplies
// false for a status without that member.
bool anyModelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
}

// Looks at the newest status alone, so a problem that has since been resolved no longer counts. An
// empty list gives false, which lets a wait go on.
bool setupIs(const std::vector<Json>& statuses, const std::string& problem) {
  return !statuses.empty() && statuses.back().value("setup", "") == problem;
}

class ProgramTest : public ::testing::Test {
 protected:
  std::vector<pid_t> enginePids() const {
    std::vector<pid_t> pids;
    for (const auto& record : quenlo::testing::read_launch_records(launches)) pids.push_back(record["pid"].get<pid_t>());
    return pids;
  }
  // The list must not be empty, since the loop over no pids would pass without checking anything.
  // Call it after the program has exited; an engine still serving would fail the test.
  void expectNoEngineLeft() const {
    auto pids = enginePids();
    EXPECT_FALSE(pids.empty());
    for (pid_t pid : pids) EXPECT_FALSE(quenlo::testing::process_runs(pid)) << "engine " << pid << " survived";
  }
  // emplace leaves a value given by the test in place; STAND_IN_RECORD names the file that
  // enginePids reads back.
  std::unique_ptr<Program> startProgram(std::map<std::string, std::string> env = {}) {
    env.emplace("STAND_IN_RECORD", launches.string());
    env.emplace("STAND_IN_PIECE_MS", "1");
    return std::make_unique<Program>(folder.path(), std::move(env));
  }
  // Started where no engine can be found (the system's PATH, an empty home folder); with the
  // page's statuses up to the one that says so.
  std::pair<std::unique_ptr<Program>, std::vector<Json>> startWithoutEngine() {
    // Both places matter: an engine found on the developer's own PATH or in the real home folder
    // would end the no_engine state these tests need. The wait may time out, so callers assert
    // setupIs themselves.
    const auto home = folder.path() / "home";
    std::filesystem::create_directories(home);
    auto program = startProgram({{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}});
    EXPECT_TRUE(program->waitUntilReady()) << program->output();
    auto statuses = program->events().waitFor("server:status", [](const auto& s) { return setupIs(s, "no_engine"); });
    return {std::move(program), std::move(statuses)};
  }

  AppFolder folder;
  std::filesystem::path launches = folder.path() / "launches.jsonl";
};

TEST_F(ProgramTest, ChatTurnAndGracefulExit) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  auto statuses = program->events().waitFor("server:status", anyModelReady);
  ASSERT_TRUE(anyModelReady(statuses)) << program->output();

  // The braces matter: args must be an array with one object in it. With one pair fewer, nlohmann
  // would make the name and value pairs the object itself, and no argument list would be sent.
  EXPECT_EQ(program->call("SendMessage", {{{"conversation_id", ""}, {"content", "hello there"}, {"search_mode", "off"}}}),
            (Json{{"result", nullptr}}));
  // Ends on error as well as on done, so a failed turn is reported by the comparison below at once
  // and not after the 30 second timeout.
  auto stream = program->events().waitFor("chat:stream", [](const std::vector<Json>& events) {
    return !events.empty() && (events.back()["type"] == "done" || events.back()["type"] == "error");
  });
  EXPECT_EQ(streamTypes(stream), (std::vector<std::string>{"conversation_created", "user_message", "token",
                                                           "assistant_message", "conversation_updated", "done"}));
  auto conversations = program->call("GetConversations")["result"];
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0]["title"], "hello there");

  // A refused turn: the service reports it, and its worker reports the returned error again.
  Json image = {{"type", "image"}, {"name", "a.png"}, {"mime_type", "image/png"}, {"data", "data:image/png;base64,AA=="}};
  EXPECT_EQ(program->call("SendMessage", {{{"conversation_id", conversations[0]["id"]}, {"content", "what is this?"},
                                           {"search_mode", "off"}, {"attachments", {image}}}}),
            (Json{{"result", nullptr}}));
  // Both errors have to be counted: a wait for the last event to be an error could return after
  // the first report. The log still holds the turn before, but that one added no error, as its
  // exact list of types showed, so two is the number from this turn alone.
  auto refused = program->events().waitFor("chat:stream", [](const std::vector<Json>& events) {
    return std::ranges::count_if(events, [](const Json& e) { return e["type"] == "error"; }) >= 2;
  });
  std::vector<Json> errors;
  for (const auto& event : refused) {
    if (event["type"] == "error") errors.push_back(event);
  }
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& error : errors) {
    EXPECT_EQ(error["content"], "当前模型不支持图片输入，请加载支持视觉的模型（如 llava 系列）");
    EXPECT_EQ(error["conversation_id"], conversations[0]["id"]);
  }

  // The answer comes before the process ends, so the exit is awaited separately; status 0 tells a
  // normal end from one by signal, which waitForExit reports as 128 plus the signal's number.
  EXPECT_EQ(program->call("GracefulExit"), (Json{{"result", nullptr}}));
  EXPECT_EQ(program->waitForExit(), 0) << program->output();
  std::vector<std::string> stages;
  for (const auto& progress : program->events().all()) {
    if (progress["name"] == "shutdown:progress") stages.push_back(progress["payload"]["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"stopping_generation", "stopping_server", "closing_rag", "closing_db", "done"}));
  expectNoEngineLeft();
}

TEST_F(ProgramTest, ConfigurationRoundTripAndRefusal) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady());
  auto config = program->call("GetConfig")["result"];
  ASSERT_TRUE(config.is_object());
  config["temperature"] = 0.3;
  EXPECT_EQ(program->call("UpdateConfig", {config}), (Json{{"result", nullptr}}));
  EXPECT_EQ(folder.readConfig()["temperature"], 0.3);
  EXPECT_EQ(program->call("GetConfig")["result"]["temperature"], 0.3);

  // 7 is refused by validation, and the file must still hold the 0.3 of the accepted update.
  config["temperature"] = 7;
  auto refused = program->call("UpdateConfig", {config});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("配置验证失败: ")) << refused;
  EXPECT_EQ(folder.readConfig()["temperature"], 0.3);
}

// A new engine address in the settings takes effect at the next start: until then the new client
// still speaks to the running engine, with the model it has loaded.
TEST_F(ProgramTest, ChangedEngineAddressWaitsForTheNextStart) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady());
  ASSERT_TRUE(anyModelReady(program->events().waitFor("server:status", anyModelReady)));
  auto config = program->call("GetConfig")["result"];
  // The program's engine was not started on this port, so a turn that reaches done must have used
  // the old address. The wait for a ready model before it makes sure the engine is already running
  // there.
  const int elsewhere = quenlo::testing::free_loopback_port();
  config["port"] = elsewhere;
  config["api_base"] = "http://127.0.0.1:" + std::to_string(elsewhere);
  ASSERT_EQ(program->call("UpdateConfig", {config}), (Json{{"result", nullptr}}));
  EXPECT_EQ(folder.readConfig()["port"], elsewhere);

  EXPECT_EQ(program->call("SendMessage", {{{"conversation_id", ""}, {"content", "still there?"}, {"search_mode", "off"}}}),
            (Json{{"result", nullptr}}));
  auto stream = program->events().waitFor("chat:stream", [](const std::vector<Json>& events) {
    return !events.empty() && (events.back()["type"] == "done" || events.back()["type"] == "error");
  });
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back()["type"], "done") << stream.back();
}

TEST_F(ProgramTest, SearchKeysAreStoredAndNeverShown) {
  folder.writeConfig({{"search_engines", {{"tavily_api_key", "tv-from-file"}}}});
  auto program = startProgram({{"OLLAMA_API_KEY", "ol-from-env"}});
  ASSERT_TRUE(program->waitUntilReady());
  EXPECT_FALSE(folder.readConfig().contains("search_engines"));  // moved into the database
  auto keys = program->call("GetSearchAPIKeys")["result"];
  // The answer blanks the keys and tells by the _set members whether one is stored. The comparison
  // also checks the order of members, since Json is an ordered_json.
  EXPECT_EQ(keys, (Json{{"ollama_api_key", ""}, {"tavily_api_key", ""}, {"ollama_api_key_set", true},
                        {"tavily_api_key_set", true}}));
  EXPECT_EQ(program->call("SetSearchAPIKeys", {{{"ollama_api_key", "ol-typed"}, {"tavily_api_key", ""}}}),
            (Json{{"result", nullptr}}));
  EXPECT_EQ(program->call("GetSearchAPIKeys")["result"]["ollama_api_key"], "");
  EXPECT_EQ(program->output().find("tv-from-file"), std::string::npos);
  EXPECT_EQ(program->output().find("ol-typed"), std::string::npos);
}

TEST_F(ProgramTest, GuardsAnswerWithTheirTexts) {
  // Keeps the engine unready while the program itself is ready: waitUntilReady asks for
  // conversations and does not depend on a model. Thus the refusals of SendMessage and
  // RegenerateMessage come from the engine's state.
  auto program = startProgram({{"STAND_IN_HEALTH_NEVER_READY", "1"}});
  ASSERT_TRUE(program->waitUntilReady());
  EXPECT_EQ(program->call("SendMessage", {{{"content", "hi"}, {"search_mode", "off"}}}),
            (Json{{"error", "AI 服务未启动，请等待服务就绪或检查配置。"}}));
  EXPECT_EQ(program->call("RegenerateMessage", {"x", "off"}), (Json{{"error", "AI 服务未启动，请等待服务就绪或检查配置。"}}));
  EXPECT_EQ(program->call("DeleteKnowledgeBase", {"default"}), (Json{{"error", "不能删除默认知识库"}}));
  auto unknown = program->call("NoSuchMethod");
  EXPECT_EQ(unknown, (Json{{"error", "unknown method: NoSuchMethod"}}));
}

TEST_F(ProgramTest, InvalidConfigurationLeavesTheProgramNotReady) {
  std::ofstream(folder.path() / "config.json") << "{ not json";
  auto program = startProgram();
  // waitUntilReady is of no use here, as GetConversations keeps failing. The pause gives start-up
  // time to reach the failure before the calls ask about it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(program->call("GetConversations"), (Json{{"error", "应用未就绪。"}}));
  EXPECT_EQ(program->call("SendMessage", {{{"content", "hi"}}}), (Json{{"error", "应用未就绪，请检查配置和数据。"}}));
  EXPECT_EQ(program->call("GetServerStatus")["result"], (Json{{"running", false}, {"error", "server not initialized"}}));
  EXPECT_NE(program->output().find("load config failed"), std::string::npos);
  // The message box of a program without a window reaches the page, even one that connected
  // after it was raised.
  auto shown = program->events().waitFor("app:error", [](const std::vector<Json>& e) { return !e.empty(); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "配置加载失败");
  EXPECT_TRUE(shown[0]["message"].get<std::string>().starts_with("加载配置文件失败: ")) << shown[0];
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "data" / "quenlo.db"));
  EXPECT_FALSE(std::filesystem::exists(launches));  // no engine was started
}

// An engine build of Quenlo's own that failed: the page hears of the failure and its log, not
// of an engine merely missing, and the guide reads the build's record.
TEST_F(ProgramTest, AFailedEngineBuildIsShownWithItsLog) {
  const auto runtime = folder.path() / "runtime";
  std::filesystem::remove_all(runtime);
  std::filesystem::create_directories(runtime);
  // The log file itself is not created; its path is what the page must show.
  const std::string log = (runtime / "engine-build.log").string();
  quenlo::testing::write_file(runtime / "engine-build.json",
                              Json{{"tag", "b10472"}, {"backend", "cpu"}, {"source", "/src"}, {"state", "failed"}, {"log", log}}.dump());
  auto [program, statuses] = startWithoutEngine();
  ASSERT_TRUE(setupIs(statuses, "no_engine")) << program->output();
  EXPECT_THAT(statuses.back()["error"].get<std::string>(), ::testing::HasSubstr("编译失败")) << statuses.back();
  EXPECT_THAT(statuses.back()["error"].get<std::string>(), ::testing::HasSubstr(log));
  const Json setup = program->call("GetSetupState")["result"];
  // source is in the record on disk but not in the answer, and the exact comparison would catch
  // it.
  EXPECT_EQ(setup["engine_build"], (Json{{"tag", "b10472"}, {"backend", "cpu"}, {"state", "failed"}, {"log", log}})) << setup;
  EXPECT_THAT(setup["engine_problem"].get<std::string>(), ::testing::HasSubstr("编译失败")) << setup;
}

// A first run on a computer without an engine: no box, the page hears what is missing and what
// to do, and everything else answers. Then the user builds llama.cpp in the home folder, the
// guide finds it and the program starts it without a restart.
TEST_F(ProgramTest, WithoutAnEngineThePageIsToldAndAFoundOneCanBeUsed) {
  std::filesystem::remove_all(folder.path() / "runtime");
  auto [program, statuses] = startWithoutEngine();
  ASSERT_TRUE(setupIs(statuses, "no_engine")) << program->output();
  const auto home = folder.path() / "home";
  const std::string runtime = (folder.path() / "runtime").string();
  EXPECT_THAT(statuses.back()["error"].get<std::string>(), ::testing::HasSubstr(runtime));
  EXPECT_EQ(program->call("GetServerStatus")["result"]["setup"], "no_engine");
  const Json setup = program->call("GetSetupState")["result"];
  EXPECT_TRUE(setup["engine"].is_null()) << setup;
  EXPECT_EQ(setup["runtime_dir"], runtime);
  EXPECT_EQ(setup["model_count"], 1);
  EXPECT_THAT(setup["engine_problem"].get<std::string>(), ::testing::HasSubstr("文件不存在")) << setup;
  EXPECT_EQ(program->call("GetConversations"), (Json{{"result", Json::array()}}));
  EXPECT_TRUE(std::ranges::none_of(program->events().all(), [](const Json& e) { return e["name"] == "app:error"; }));
  EXPECT_EQ(program->call("FindEngines"), (Json{{"result", Json::array()}}));

  // FindEngines was empty a moment ago, so the single hit afterwards must be this link in the home
  // folder given by startWithoutEngine.
  const auto built = home / "llama.cpp" / "build" / "bin" / "llama-server";
  std::filesystem::create_directories(built.parent_path());
  std::filesystem::create_symlink(STAND_IN_ENGINE_PATH, built);
  const Json found = program->call("FindEngines")["result"];
  ASSERT_EQ(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["path"], built.string());
  EXPECT_EQ(found[0]["origin"], "build");
  EXPECT_EQ(program->call("UseEngine", {(home / "nowhere").string()})["error"],
            "无法使用该引擎: " + (home / "nowhere").string() + ": 文件不存在");
  EXPECT_EQ(program->call("UseEngine", {built.string()}), (Json{{"result", nullptr}}));
  // The wait reads the log from the start, but no status before UseEngine can have been ready, so
  // a hit means the chosen engine came up in the same process.
  statuses = program->events().waitFor("server:status", anyModelReady);
  ASSERT_TRUE(anyModelReady(statuses)) << program->output();
  EXPECT_EQ(folder.readConfig()["llama_server_path"], built.string());
  EXPECT_EQ(program->call("GetServerStatus")["result"]["engine"]["path"], built.string());
}

// The engine on the PATH serves at once when the application folder has none.
TEST_F(ProgramTest, AnEngineOnThePathServesWhenRuntimeHasNone) {
  std::filesystem::remove_all(folder.path() / "runtime");
  const auto bin = folder.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(STAND_IN_ENGINE_PATH, bin / "llama-server");
  // config.json still names runtime/llama-server, which is gone. The link's folder comes first in
  // PATH, so it is found before an engine the system may have.
  auto program = startProgram({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  auto statuses = program->events().waitFor("server:status", anyModelReady);
  ASSERT_TRUE(anyModelReady(statuses)) << program->output();
  const Json engine = program->call("GetServerStatus")["result"]["engine"];
  EXPECT_EQ(engine["path"], (bin / "llama-server").string());
  EXPECT_EQ(engine["origin"], "path");
  EXPECT_THAT(engine["version"].get<std::string>(), ::testing::HasSubstr("stand-in"));
}

// picked.png is never created, and both dialogs return the path as given: the hook answers without
// needing the file.
TEST_F(ProgramTest, DialogsAnswerTheTestHookWithoutAWindow) {
  const auto answer = (folder.path() / "picked.png").string();
  auto program = startProgram({{"QUENLO_DIALOG_ANSWER", answer}});
  ASSERT_TRUE(program->waitUntilReady());
  EXPECT_EQ(program->call("SelectImageFile"), (Json{{"result", answer}}));
  EXPECT_EQ(program->call("SelectLoraFile"), (Json{{"result", answer}}));
}

TEST_F(ProgramTest, SecondStartShowsTheFirstAndLeaves) {
  auto first = startProgram();
  ASSERT_TRUE(first->waitUntilReady());
  // Uses the same folder as the first. Its output ends without an address, which frees the
  // constructor from its 20 second wait; with no port it can make no calls, so exit status and
  // output are checked.
  Program second(folder.path());
  EXPECT_EQ(second.waitForExit(std::chrono::seconds(10)), 0);
  EXPECT_NE(second.output().find("检测到已有实例运行，激活已有窗口"), std::string::npos);
  EXPECT_TRUE(quenlo::testing::process_runs(first->pid()));
  EXPECT_TRUE(first->call("GetConversations").contains("result"));
  EXPECT_EQ(enginePids().size(), 1u);  // the second start launched no engine
}

TEST_F(ProgramTest, SwitchModelAndRollBackAfterAFailedLoad) {
  quenlo::testing::write_gguf_file(folder.path() / "models" / "Other-Q8_0.gguf");
  quenlo::testing::write_gguf_file(folder.path() / "models" / "Broken.gguf");
  auto faults = folder.path() / "faults.ini";
  // The delay keeps the switch to Other open long enough for a second request to arrive during it;
  // the fault for Broken makes its load fail.
  std::ofstream(faults) << "[Other]\nload-seconds = 1\n[Broken]\noom = gpu\n";
  auto program = startProgram({{"STAND_IN_FAULTS", faults.string()}});
  ASSERT_TRUE(program->waitUntilReady());
  ASSERT_TRUE(anyModelReady(program->events().waitFor("server:status", anyModelReady)));

  Json switched;
  // SwitchModel answers once the switch is over, so it runs on a thread of its own. callRaw opens
  // a client for each call, which lets the two requests overlap.
  std::thread first([&] { switched = program->call("SwitchModel", {"Other"}); });
  // Without this wait the request for Broken could arrive first and be the one that is carried
  // out.
  program->events().waitFor("server:switchProgress", [](const std::vector<Json>& progress) {
    return std::ranges::any_of(progress, [](const Json& p) { return p.value("targetModel", "") == "Other"; });
  });
  EXPECT_EQ(program->call("SwitchModel", {"Broken"})["result"], (Json{{"success", false}, {"error", "正在切换模型中，请稍候。"}}));
  // The thread writes switched, so it must be joined before the value is read.
  first.join();
  EXPECT_EQ(switched["result"]["success"], true) << switched;
  EXPECT_EQ(switched["result"]["current_model"], "Other");
  // Names drop the quantisation part and the extension: Tiny-Chat-Q4_K_M.gguf is Tiny-Chat,
  // Other-Q8_0.gguf is Other.
  EXPECT_EQ(switched["result"]["previous_model"], "Tiny-Chat");
  EXPECT_EQ(folder.readConfig()["model_path"], "models/Other-Q8_0.gguf");

  auto failed = program->call("SwitchModel", {"Broken"})["result"];
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("显存不足")) << failed;
  // The failed load must bring back Other, the model in use just before, and not Tiny-Chat from
  // the start. Status and config.json are both checked for it.
  EXPECT_EQ(failed["rolled_back"], true);
  EXPECT_EQ(failed["rollback_success"], true);
  auto status = program->call("GetServerStatus")["result"];
  EXPECT_EQ(status["current_model"], "Other");
  EXPECT_EQ(status["model_ready"], true);
  EXPECT_EQ(folder.readConfig()["model_path"], "models/Other-Q8_0.gguf");
}

TEST_F(ProgramTest, KnowledgeBasesOfferTheDefaultAndTakeANewEmbedderAtOnce) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady());
  program->events().waitFor("server:status", anyModelReady);
  auto bases = program->call("ListKnowledgeBases")["result"];
  ASSERT_EQ(bases.size(), 1u) << bases.dump();
  EXPECT_EQ(bases[0]["name"], "default");

  auto config = program->call("GetConfig")["result"];
  // The unknown name is accepted by UpdateConfig and shows up as an error when a document needs
  // it, without a restart in between.
  config["embedding_model"] = "no-such-embedder";
  ASSERT_EQ(program->call("UpdateConfig", {config}), (Json{{"result", nullptr}}));
  // "rivers\n" in Base64: the upload must not quietly embed with the chat model.
  auto uploaded = program->call("UploadDocument", {"default", "notes.txt", "cml2ZXJzCg==", "text/plain"});
  ASSERT_TRUE(uploaded.contains("error")) << uploaded.dump();
  EXPECT_THAT(uploaded["error"].get<std::string>(), ::testing::HasSubstr("no-such-embedder"));
}

TEST_F(ProgramTest, TerminationSignalsStopTheEngineToo) {
  for (int signal : {SIGTERM, SIGINT}) {
    // Drops the record of the round before. Otherwise its pids would satisfy the check for a
    // non-empty list even if this round had launched no engine.
    std::filesystem::remove(launches);
    auto program = startProgram();
    ASSERT_TRUE(program->waitUntilReady());
    program->events().waitFor("server:status", anyModelReady);
    program->signal(signal);
    // 0 shows that the signal was handled: a process killed by it would give 143 for SIGTERM or
    // 130 for SIGINT.
    EXPECT_EQ(program->waitForExit(), 0) << signal;
    expectNoEngineLeft();
  }
}

}  // namespace
}  // namespace quenlo::app::testing
