// Conversation operations of the service against a real database, and the window forms.
#include "service_fixture.h"

#include "common/json_text.h"

namespace quenlo::chat::testing {
namespace {

// A tool-calling message without text. Its call id "c1" is the one the tool message in the next
// test answers.
store::Message withCalls(std::string role) {
  return {.Role = std::move(role), .Content = "", .ToolCalls = R"([{"id":"c1","type":"function"}])"};
}

TEST_F(ServiceTest, GetMessagesLeavesOutToolSteps) {
  auto conv = newConversation();
  auto question = addMessage(conv, {.Role = "user", .Content = "q"});
  addMessage(conv, withCalls("assistant"));
  addMessage(conv, {.Role = "tool", .Content = "hits", .ToolCallID = "c1"});
  // Tool calls made only of white space count as none, so this message is an answer and stays in
  // the list.
  auto answer = addMessage(conv, {.Role = "assistant", .Content = "a", .ToolCalls = "  \n"});
  auto messages = service->GetMessages(conv);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].ID, question);
  EXPECT_EQ((*messages)[1].ID, answer);
}

// Deleting a question also removes what follows it, up to the next user message. In "two answers"
// the target is 0 and the walk stops at the user message at 3, so 0, 1 and 2 go and one message is
// left. Deleting an answer removes that answer alone, even when another one follows it.
TEST_F(ServiceTest, DeleteMessageTakesItsAnswersWithIt) {
  struct Case {
    std::string label;
    std::vector<store::Message> messages;
    size_t target;
    size_t deleted;  // the target and the ones after it
  } cases[] = {
      {"two answers", {{.Role = "user"}, {.Role = "assistant"}, {.Role = "assistant"}, {.Role = "user"}}, 0, 3},
      // Tool steps are walked through, so the final answer is not left without its question.
      {"tool loop", {{.Role = "user"}, withCalls("assistant"), {.Role = "tool"}, {.Role = "assistant"}, {.Role = "user"}}, 0, 4},
      {"an answer alone", {{.Role = "user"}, {.Role = "assistant"}, {.Role = "assistant"}}, 1, 1},
      {"last question", {{.Role = "assistant"}, {.Role = "user"}}, 1, 1},
  };
  for (const auto& c : cases) {
    auto conv = newConversation();
    std::vector<std::string> ids;
    for (auto message : c.messages) ids.push_back(addMessage(conv, message));
    // The sink keeps its events across cases, so each case looks only at those after this count.
    auto before = sink->events().size();
    ASSERT_TRUE(service->DeleteMessage(ids[c.target])) << c.label;

    auto events = sink->events();
    ASSERT_EQ(events.size() - before, c.deleted) << c.label;
    // One event per deleted message, in conversation order. The comparison is on the written text,
    // so the order of the keys is checked too.
    for (size_t i = 0; i < c.deleted; ++i) {
      EXPECT_EQ(json_text::write(events[before + i]),
                R"({"type":"message_deleted","content":")" + ids[c.target + i] +
                    R"(","conversation_id":")" + conv + R"("})")
          << c.label;
    }
    auto left = store::GetMessagesByConversation(*db_, conv, key);
    EXPECT_EQ(left->size(), c.messages.size() - c.deleted) << c.label;
  }
  EXPECT_FALSE(service->DeleteMessage("missing"));
}

// A message the store refuses to delete is not reported deleted: the others go, and the call
// fails with the store's reason.
TEST_F(ServiceTest, AMessageThatStaysIsNotReportedDeleted) {
  auto conv = newConversation();
  const auto question = addMessage(conv, {.Role = "user"});
  const auto kept = addMessage(conv, {.Role = "assistant"});
  const auto gone = addMessage(conv, {.Role = "assistant"});
  // The trigger aborts the delete of this one row. The refused message sits between the other two,
  // which shows that the loop goes on after a failure instead of stopping there.
  ASSERT_TRUE(db_->execute(Context::background(), "CREATE TRIGGER keep BEFORE DELETE ON messages WHEN old.id = '" + kept +
                                                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const auto before = sink->events().size();
  auto deleted = service->DeleteMessage(question);
  ASSERT_FALSE(deleted);
  // The text is built in layers: the service's prefix, the store's "delete message", then the
  // trigger's own reason.
  EXPECT_EQ(deleted.error().message(), "删除消息失败: delete message: refused");
  std::vector<std::string> reported;
  const auto events = sink->events();
  for (size_t i = before; i < events.size(); ++i) reported.push_back(events[i]["content"]);
  EXPECT_EQ(reported, (std::vector<std::string>{question, gone}));
  auto left = store::GetMessagesByConversation(*db_, conv, key);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().ID, kept);
}

// The blank check ignores surrounding white space, but the title is stored as given: " a " keeps
// both spaces.
TEST_F(ServiceTest, RenameAndSearchRefuseBlankText) {
  auto conv = newConversation();
  auto blank = service->RenameConversation(conv, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "title cannot be empty");
  ASSERT_TRUE(service->RenameConversation(conv, " a "));
  EXPECT_EQ(store::GetConversation(*db_, conv, key)->Title, " a ");
  EXPECT_FALSE(service->RenameConversation("missing", "x"));

  auto search = service->SearchMessages("   ");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().message(), "query cannot be empty");
}

TEST_F(ServiceTest, CreateListSearchAndDelete) {
  auto created = service->CreateConversation();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Title, "新对话");
  addMessage(created->ID, {.Role = "user", .Content = "Find the NEEDLE"});
  addMessage(created->ID, withCalls("assistant"));
  auto list = service->GetConversations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, created->ID);

  // The search ignores case, so "needle" finds "NEEDLE". The message that only carries tool calls
  // has no text to match and adds no hit.
  auto hits = service->SearchMessages("needle");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Content, "Find the NEEDLE");

  ASSERT_TRUE(service->DeleteConversation(created->ID));
  EXPECT_TRUE(service->GetConversations()->empty());
}

// The list's JSON text, kept between calls, is what writing the list gives, after every change.
TEST_F(ServiceTest, TheListTextFollowsEveryChange) {
  // The result holds a pointer to the text, hence the double dereference. A failure becomes a
  // string that cannot equal a written list, so the comparison reports its reason.
  auto listText = [&] {
    auto text = service->ConversationListText();
    return text ? **text : "error: " + text.error().message();
  };
  // Written anew from the conversations on each call, so a kept text that missed a change differs
  // from it.
  auto writtenList = [&] { return json_text::write(Json(*service->GetConversations())); };
  EXPECT_EQ(listText(), "[]");
  auto first = service->CreateConversation();
  auto second = service->CreateConversation();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(listText(), writtenList());
  ASSERT_TRUE(service->RenameConversation(first->ID, "Quotes \" and <tags> & \\ 中文 \n\u2028"));
  EXPECT_EQ(listText(), writtenList());
  EXPECT_NE(listText().find(R"(Quotes \" and \u003ctags\u003e \u0026 \\ 中文 \n\u2028)"), std::string::npos) << listText();
  ASSERT_TRUE(service->DeleteConversation(second->ID));
  EXPECT_EQ(listText(), writtenList());
  // Checked on its own because the comparison above would also pass if both sides still listed the
  // deleted conversation.
  EXPECT_EQ(listText().find(second->ID), std::string::npos);
}

TEST_F(ServiceTest, NoEventsBeforeTheSinkIsSet) {
  // The service lets go of the sink, but the fixture still holds it, so an event sent there by
  // mistake would show up below. The delete itself must work without a sink.
  service->SetEventSink(nullptr);
  auto conv = newConversation();
  auto id = addMessage(conv, {.Role = "assistant"});
  ASSERT_TRUE(service->DeleteMessage(id));
  EXPECT_TRUE(sink->events().empty());
}

TEST(WindowFormsTest, MessageJson) {
  // The window form drops the attachment's data ("JVBE" is gone) but keeps its type, name and MIME
  // type. Images stay a JSON array inside a string, hence the escaped quotes.
  store::Message stored{.ID = "m", .ConversationID = "c", .Role = "user", .Content = "hi",
                        .Images = R"(["data:image/png;base64,AA"])",
                        .Attachments = R"([{"type":"pdf","name":"a.pdf","mime_type":"application/pdf","data":"JVBE"}])"};
  // The creation time comes from the message itself, so the expected text does not depend on when
  // the test runs.
  auto created = format_rfc3339(stored.CreatedAt);
  EXPECT_EQ(json_text::write(nlohmann::ordered_json(storeMsgToChat(stored))),
            R"({"id":"m","conversation_id":"c","role":"user","content":"hi","search_results":"",)"
            R"("images":"[\"data:image/png;base64,AA\"]",)"
            R"("attachments":[{"type":"pdf","name":"a.pdf","mime_type":"application/pdf"}],"created_at":")" +
                created + "\"}");

  // Attachments that cannot be parsed leave the key out and the message is still written. The
  // thinking fields appear here because they are set; the user message above has neither, while
  // its empty search_results is written.
  store::Message answer{.ID = "m", .ConversationID = "c", .Role = "assistant", .Content = "x",
                        .ThinkingContent = "hm", .ThinkingDuration = 1.5, .SearchResults = "[]",
                        .Attachments = "not json"};
  EXPECT_EQ(json_text::write(nlohmann::ordered_json(storeMsgToChat(answer))),
            R"({"id":"m","conversation_id":"c","role":"assistant","content":"x","thinking_content":"hm",)"
            R"("thinking_duration":1.5,"search_results":"[]","created_at":")" + created + "\"}");
}

TEST(WindowFormsTest, SendParamsRoundTrip) {
  // Unlike the stored form above, these parameters must keep the attachment data in both
  // directions. The format is written for the audio file and left out for the text file, which has
  // none.
  auto params = nlohmann::ordered_json::parse(
      R"({"conversation_id":"","content":"q","search_mode":"auto",)"
      R"("attachments":[{"type":"audio","name":"a.wav","mime_type":"audio/wav","data":"UklG","format":"wav"},)"
      R"({"type":"text","name":"t.txt","mime_type":"text/plain","data":"body"}]})")
                    .get<SendMessageParams>();
  ASSERT_EQ(params.Attachments.size(), 2u);
  EXPECT_EQ(params.Attachments[0].Format, "wav");
  EXPECT_EQ(json_text::write(nlohmann::ordered_json(params)),
            R"({"conversation_id":"","content":"q","search_mode":"auto","attachments":[)"
            R"({"type":"audio","name":"a.wav","mime_type":"audio/wav","data":"UklG","format":"wav"},)"
            R"({"type":"text","name":"t.txt","mime_type":"text/plain","data":"body"}]})");
  // A type that is a number fails the whole decoding; the entry is not skipped.
  EXPECT_FALSE(decodeAttachments(R"([{"type":3}])"));
  // Null content and an empty conversation id are both written out, so the event has its three
  // keys even when it carries nothing.
  EXPECT_EQ(json_text::write(nlohmann::ordered_json(StreamEvent{"done", nullptr, ""})),
            R"({"type":"done","content":null,"conversation_id":""})");
}

}  // namespace
}  // namespace quenlo::chat::testing
