import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ChatStore,
  FIRST_TOKEN_TIMEOUT_MS,
  SILENCE_TIMEOUT_MS,
  SILENCE_TIMEOUT_THINKING_MS,
  STOP_GRACE_MS,
} from "../src/lib/stores/chat.svelte";
import type { Conversation, Message } from "../src/lib/types";
import { fakeBridge } from "./fakes";

const conv = (id: string, title = id): Conversation => ({ id, title, created_at: "", updated_at: "" });
const msg = (id: string, role: string, content = id): Message => ({
  id,
  conversation_id: "c1",
  role,
  content,
  search_results: "",
  created_at: "",
});

function setup(handlers = {}, thinkingEnabled = false) {
  const stored: Record<string, Message[]> = { c1: [msg("u1", "user", "hi"), msg("a1", "assistant")] };
  const fake = fakeBridge({
    GetConversations: () => [conv("c1"), conv("c2")],
    GetMessages: (id: string) => structuredClone(stored[id] ?? []),
    ...handlers,
  });
  const settings = { thinkingEnabled };
  const chat = new ChatStore(fake.api, settings);
  const ev = (type: string, content: unknown = "", conversation_id = "c1") =>
    chat.onStream({ type, content, conversation_id });
  return { fake, chat, ev, stored, settings };
}

/** A store showing c1, with a send under way. */
async function generating(handlers = {}, thinkingEnabled = false) {
  const t = setup(handlers, thinkingEnabled);
  await t.chat.loadConversations();
  await t.chat.send("question", "off");
  return t;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 1, 12, 0, 0));
});
afterEach(() => vi.useRealTimers());

describe("loading and selecting", () => {
  it("cleans titles, keeps local-only conversations first and selects the first one", async () => {
    const { chat } = setup({ GetConversations: () => [conv("c1", "a\u0000b"), conv("c2")] });
    chat.conversations = [conv("local")];
    await chat.loadConversations();
    expect(chat.conversations.map((c) => c.id)).toEqual(["local", "c1", "c2"]);
    expect(chat.conversations[1].title).toBe("ab");
    expect(chat.currentConversationId).toBe("local");
  });

  it("drops streaming states of conversations that are gone, except the empty id", async () => {
    const { chat } = setup();
    chat.streams["gone"] = { ...chat.shownStream, generating: true };
    chat.streams[""] = chat.shownStream;
    await chat.loadConversations();
    expect(Object.keys(chat.streams).sort()).toEqual([""]);
  });

  it("a failing message fetch shows an empty conversation", async () => {
    const { chat } = setup({
      GetMessages: () => {
        throw new Error("x");
      },
    });
    await chat.selectConversation("c2");
    expect(chat.messages).toEqual([]);
  });
});

describe("sending", () => {
  it("uploads every file but text, sends their ids and no images list, and shows the images by their previews", async () => {
    const { chat, fake } = setup();
    await chat.loadConversations();
    const photo = new File(["png"], "p.png", { type: "image/png" });
    const voice = new File(["mp3"], "v.mp3", { type: "audio/mpeg" });
    await chat.send("look", "auto", [
      { type: "text", name: "a.txt", mime_type: "text/plain", data: "hello" },
      { type: "image", name: "p.png", mime_type: "image/png", file: photo, preview: "blob:p" },
      { type: "audio", name: "v.mp3", mime_type: "audio/mpeg", file: voice, format: "mp3" },
    ]);
    expect(fake.callsOf("upload").map(([file]) => file)).toEqual([photo, voice]);
    expect(fake.callsOf("SendMessage")).toEqual([
      [
        {
          conversation_id: "c1",
          content: "look",
          search_mode: "auto",
          attachments: [
            { type: "text", name: "a.txt", mime_type: "text/plain", data: "hello" },
            { type: "image", name: "p.png", mime_type: "image/png", upload_id: "up1" },
            { type: "audio", name: "v.mp3", mime_type: "audio/mpeg", upload_id: "up2", format: "mp3" },
          ],
        },
      ],
    ]);
    const temp = chat.messages.at(-1)!;
    expect(temp.id).toBe(`temp-${Date.now()}`);
    expect(temp.images).toBe('["blob:p"]');
    expect(temp.attachments?.map((a) => a.name)).toEqual(["a.txt", "p.png", "v.mp3"]);
    expect(chat.shownStream.generating).toBe(true);
    expect(chat.generatingConvId).toBe("c1");
  });

  it("a failed upload fails the send without calling SendMessage and discards the files already uploaded", async () => {
    const { chat, fake } = setup({
      upload: (file: File) => {
        if (file.name === "b.mp4") throw new Error("文件大小超过限制（最大 200 MB）");
        return { upload_id: "up-a", size: file.size };
      },
    });
    await chat.loadConversations();
    const video = (name: string) => ({ type: "video", name, mime_type: "video/mp4", file: new File(["v"], name) }) as const;
    await chat.send("watch", "off", [video("a.mp4"), video("b.mp4")]);
    expect(fake.callsOf("SendMessage")).toEqual([]);
    expect(fake.callsOf("CancelKnowledgeTask")).toEqual([["up-a"]]);
    expect(chat.lastError).toBe("附件 b.mp4 上传失败: 文件大小超过限制（最大 200 MB）");
    expect(chat.messages.some((m) => m.id.startsWith("temp-"))).toBe(false);
    expect(chat.shownStream.generating).toBe(false);
  });

  it("a stop while the files upload aborts them and sends nothing, without an error", async () => {
    const { chat, fake } = setup({
      upload: (_: File, { signal }: { signal: AbortSignal }) =>
        new Promise((_, reject) => signal.addEventListener("abort", () => reject(new DOMException("上传已取消", "AbortError")))),
    });
    await chat.loadConversations();
    const sending = chat.send("watch", "off", [{ type: "pdf", name: "a.pdf", mime_type: "application/pdf", file: new File(["%PDF"], "a.pdf") }]);
    await chat.stop();
    await sending;
    expect(fake.callsOf("SendMessage")).toEqual([]);
    expect(chat.lastError).toBe("");
    expect(chat.shownStream.generating).toBe(false);
  });

  it("a rejected send clears the state and the provisional message and shows the error", async () => {
    const { chat } = await generating({
      SendMessage: () => {
        throw new Error("AI 服务未启动，请等待服务就绪或检查配置。");
      },
    });
    expect(chat.shownStream.generating).toBe(false);
    expect(chat.messages.some((m) => m.id.startsWith("temp-"))).toBe(false);
    expect(chat.lastError).toBe("AI 服务未启动，请等待服务就绪或检查配置。");
  });

  it("a question asked while a new conversation is being made goes to the new one", async () => {
    let created!: (c: Conversation) => void;
    const { fake, chat } = setup({
      CreateConversation: () => new Promise<Conversation>((resolve) => (created = resolve)),
    });
    await chat.loadConversations();
    const creating = chat.createConversation();
    const sending = chat.send("first question", "off");
    created(conv("c3"));
    await creating;
    await sending;
    const sent = fake.callsOf("SendMessage");
    expect(sent).toHaveLength(1);
    expect((sent[0][0] as { conversation_id: string }).conversation_id).toBe("c3");
    expect(chat.messages.map((m) => m.content)).toEqual(["first question"]);
  });

  it("is ignored while the shown conversation generates", async () => {
    const { chat, fake } = await generating();
    await chat.send("again", "off");
    expect(fake.callsOf("SendMessage")).toHaveLength(1);
  });
});

describe("timers", () => {
  it("no first event within 60 s ends the send with the service timeout text", async () => {
    const { chat } = await generating();
    vi.advanceTimersByTime(FIRST_TOKEN_TIMEOUT_MS);
    expect(chat.shownStream.generating).toBe(false);
    expect(chat.lastError).toBe("AI 服务响应超时，请检查服务是否正常运行");
  });

  it("a first token cancels the first-token timer; silence afterwards ends it after 120 s", async () => {
    const { chat, ev } = await generating();
    vi.advanceTimersByTime(59_000);
    await ev("token", "a");
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS - 1);
    expect(chat.shownStream.generating).toBe(true);
    vi.advanceTimersByTime(1);
    expect(chat.shownStream.generating).toBe(false);
    expect(chat.lastError).toBe("生成超时，请重试");
  });

  it("with thinking on, each event restarts a 300 s silence timer", async () => {
    const { chat, ev } = await generating({}, true);
    await ev("thinking", "first");
    for (const type of ["thinking", "search_start", "search_result", "tool_call_start", "token"]) {
      vi.advanceTimersByTime(SILENCE_TIMEOUT_THINKING_MS - 1000);
      await ev(type, type === "search_result" ? [] : "x");
    }
    expect(chat.shownStream.generating).toBe(true);
    vi.advanceTimersByTime(SILENCE_TIMEOUT_THINKING_MS);
    expect(chat.lastError).toBe("生成超时，请重试");
  });

  it("done cancels both timers", async () => {
    const { chat, ev } = await generating();
    await ev("done", null);
    vi.advanceTimersByTime(SILENCE_TIMEOUT_THINKING_MS);
    expect(chat.lastError).toBe("");
  });

  it("the grace period of a stop does not end an answer started after it", async () => {
    const { chat, ev } = await generating();
    await chat.stop();
    await ev("stopped", null);
    vi.advanceTimersByTime(1000);
    await chat.send("next question", "off");
    await ev("token", "new answer");
    vi.advanceTimersByTime(STOP_GRACE_MS);
    expect(chat.shownStream).toMatchObject({ generating: true, content: "new answer" });
  });

  it("stop resets a stream that never answers 5 s later", async () => {
    const { chat, ev, fake } = await generating();
    await ev("token", "partial");
    await chat.stop();
    expect(fake.callsOf("StopGeneration")).toHaveLength(1);
    vi.advanceTimersByTime(STOP_GRACE_MS);
    expect(chat.shownStream.generating).toBe(false);
  });
});

describe("chat:stream dispatch", () => {
  it("thinking then token: reasoning is timed and the answer appended", async () => {
    const { chat, ev } = await generating();
    await ev("thinking", "Let me ");
    await ev("thinking", "think.");
    expect(chat.shownStream).toMatchObject({ thinking: true, reasoning: "Let me think." });
    vi.advanceTimersByTime(2500);
    await ev("token", "Answer");
    await ev("token", " text");
    expect(chat.shownStream).toMatchObject({ thinking: false, thinkingDuration: 2.5, content: "Answer text" });
  });

  it.each([
    ["tool_call_start", { tool: "search", query: "weather" }, "weather"],
    ["search_start", '{"query":"from tool"}', "from tool"],
    ["search_start", "plain words", "plain words"],
  ])("%s with %j searches for %s", async (type, content, query) => {
    const { chat, ev } = await generating();
    await ev(type, content);
    expect(chat.shownStream).toMatchObject({ searching: true, searchQuery: query });
  });

  it.each([
    [[{ title: "t", url: "u" }], '[{"title":"t","url":"u"}]'],
    ['[{"title":"t"}]', '[{"title":"t"}]'],
    [[], ""],
    ["not json", ""],
    [{ results: [] }, ""],
  ])("search_result %j keeps %s", async (content, kept) => {
    const { chat, ev } = await generating();
    await ev("search_start", "q");
    await ev("search_result", content);
    expect(chat.shownStream).toMatchObject({ searching: false, searchResults: kept });
  });

  it.each(["done", "stopped"])("%s fetches the stored messages, resets and reloads the list", async (type) => {
    const { chat, ev, fake, stored } = await generating();
    stored.c1 = [...stored.c1, msg("u2", "user", "question"), msg("a2", "assistant")];
    await ev("token", "x");
    await ev(type, null);
    expect(chat.messages.map((m) => m.id)).toEqual(["u1", "a1", "u2", "a2"]);
    expect(chat.generatingConvId).toBe("");
    expect(chat.shownStream.content).toBe("");
    expect(fake.callsOf("GetConversations")).toHaveLength(2);
  });

  it.each([
    ["c1", "boom", "boom"],
    ["", "", "生成过程中发生错误"],
    ["c2", "elsewhere", ""],
  ])("error for %j with %j shows %j", async (id, content, shown) => {
    const { chat, ev } = await generating();
    await ev("error", content, id);
    expect(chat.streams[id].generating).toBe(false);
    expect(chat.lastError).toBe(shown);
  });

  it("context_trimmed keeps the notice", async () => {
    const { chat, ev } = await generating();
    await ev("context_trimmed", { reason: "exceed_context_size", prompt_tokens: 9000, context_size: 8192, messages_after: 4 });
    expect(chat.shownStream.contextNotice).toEqual({
      reason: "exceed_context_size",
      promptTokens: 9000,
      contextSize: 8192,
      messagesAfter: 4,
    });
  });

  it("a send into no conversation moves the empty id's state to the created one", async () => {
    const { chat, ev } = setup({ GetConversations: () => [] });
    await chat.loadConversations();
    await chat.send("first", "off");
    await ev("thinking", "hmm", "");
    await ev("conversation_created", conv("new", "\u0001New"), "");
    expect(chat.currentConversationId).toBe("new");
    expect(chat.generatingConvId).toBe("new");
    expect(chat.streams.new).toMatchObject({ generating: true, reasoning: "hmm" });
    expect(chat.streams[""].generating).toBe(false);
    expect(chat.messages[0].conversation_id).toBe("new");
    expect(chat.conversations[0]).toMatchObject({ id: "new", title: "New" });
    // the timers moved with it
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(chat.lastError).toBe("生成超时，请重试");
  });

  it("assistant_message replaces a message with the same id or appends", async () => {
    const { chat, ev } = await generating();
    await ev("assistant_message", { ...msg("a1", "assistant"), content: "edited" });
    await ev("assistant_message", msg("a9", "assistant"));
    expect(chat.messages.find((m) => m.id === "a1")!.content).toBe("edited");
    expect(chat.messages.at(-1)!.id).toBe("a9");
  });

  it("user_message replaces the provisional message of the same text, or appends a new text", async () => {
    const { chat, ev } = await generating();
    await ev("user_message", msg("u2", "user", "question"));
    expect(chat.messages.map((m) => m.id)).toEqual(["u1", "a1", "u2"]);
    await ev("user_message", msg("u3", "user", "other"));
    expect(chat.messages.at(-1)!.id).toBe("u3");
  });

  it("conversation_updated updates the cleaned title and time", async () => {
    const { chat, ev } = await generating();
    await ev("conversation_updated", { ...conv("c2", "T\uFFFD"), updated_at: "2026-01-01T00:00:00Z" }, "c2");
    expect(chat.conversations.find((c) => c.id === "c2")).toMatchObject({ title: "T", updated_at: "2026-01-01T00:00:00Z" });
  });

  it("conversation_deleted removes the current conversation and its state", async () => {
    const { chat, ev } = await generating();
    await ev("conversation_deleted", "c1");
    expect(chat.conversations.map((c) => c.id)).toEqual(["c2"]);
    expect(chat.currentConversationId).toBe("");
    expect(chat.generatingConvId).toBe("");
    expect(chat.messages).toEqual([]);
    expect(chat.streams.c1).toBeUndefined();
  });

  it("message_deleted removes the message from the shown conversation only", async () => {
    const { chat, ev } = await generating();
    await ev("message_deleted", "a1", "c2");
    expect(chat.messages.some((m) => m.id === "a1")).toBe(true);
    await ev("message_deleted", "a1");
    expect(chat.messages.some((m) => m.id === "a1")).toBe(false);
  });

  it("model_capabilities gives the page what the answer showed of the model, whichever conversation it came in", async () => {
    const { ev, settings } = setup();
    const learned = { reasoning: true, thinking_mode: "reasoning" };
    await ev("model_capabilities", learned, "c2");
    expect((settings as { modelCapabilities?: unknown }).modelCapabilities).toEqual(learned);
  });

  it("events for a conversation neither current nor generating touch only its own state", async () => {
    const { chat, ev } = await generating();
    await ev("token", "other answer", "c2");
    await ev("assistant_message", msg("x", "assistant"), "c2");
    expect(chat.shownStream.content).toBe("");
    expect(chat.streams.c2.content).toBe("other answer");
    expect(chat.messages.some((m) => m.id === "x")).toBe(false);
  });

  it("switching away and back during an answer shows it still streaming", async () => {
    const { chat, ev } = await generating();
    await ev("token", "part");
    await chat.selectConversation("c2");
    expect(chat.shownStream.generating).toBe(false);
    await ev("token", " more");
    await chat.selectConversation("c1");
    expect(chat.shownStream).toMatchObject({ generating: true, content: "part more" });
  });
});

describe("regenerate and delete", () => {
  it("regenerating drops the later answers and calls RegenerateMessage", async () => {
    const { chat, fake } = setup();
    await chat.loadConversations();
    await chat.regenerate("u1", "on");
    expect(chat.messages.map((m) => m.id)).toEqual(["u1"]);
    expect(fake.callsOf("RegenerateMessage")).toEqual([["u1", "on"]]);
    expect(chat.shownStream.generating).toBe(true);
  });

  it("deleting a user message removes its answers and asks for the user message only", async () => {
    const { chat, fake } = setup();
    await chat.loadConversations();
    await chat.deleteMessage(chat.messages[0]);
    expect(chat.messages).toEqual([]);
    expect(fake.callsOf("DeleteMessage")).toEqual([["u1"]]);
  });

  it("a deletion the program could not finish shows the conversation as stored again", async () => {
    const { chat, stored } = setup({
      DeleteMessage: () => {
        stored.c1 = stored.c1.slice(1);  // the question went, its answer stayed
        throw new Error("删除消息失败: refused");
      },
    });
    await chat.loadConversations();
    await expect(chat.deleteMessage(chat.messages[0])).rejects.toThrow("删除消息失败: refused");
    expect(chat.messages.map((m) => m.id)).toEqual(["a1"]);
  });
});
