// The real program in its window on a screen of its own (Xvfb with a window manager and a
// private session bus), the stand-in engine as its engine, driven through the page bridge and
// the window manager as a user would drive it.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "program_fixture.h"
#include "tray_host.h"
#include "virtual_screen.h"

namespace quenlo::desktop::testing {
namespace {

using app::testing::AppFolder;
using app::testing::Json;
using app::testing::Program;

// Colours in the image: a page that rendered text and controls has many, a blank one a few.
constexpr size_t kRenderedColours = 20;
size_t distinctColours(GdkPixbuf* image) {
  std::set<uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  return colours.size();
}

class DesktopTest : public ::testing::Test {
 protected:
  std::unique_ptr<Program> startProgram() {
    auto env = screen.environment();
    env["QUENLO_UI"] = "";  // the window, whatever the test runner's environment says
    env["QUENLO_PRINT_PAGE_URL"] = "1";
    env["STAND_IN_PIECE_MS"] = "1";
    // GTK remembers chosen files and settings in the user's folders: keep them in the test's.
    env["XDG_DATA_HOME"] = (folder.path() / "xdg" / "data").string();
    env["XDG_CONFIG_HOME"] = (folder.path() / "xdg" / "config").string();
    env["XDG_CACHE_HOME"] = (folder.path() / "xdg" / "cache").string();
    return std::make_unique<Program>(folder.path(), env);
  }

  // Polls the window's state until `wanted` holds for it; returns the last state seen.
  Json waitForWindow(const Program& program, const std::function<bool(const Json&)>& wanted,
                    std::chrono::seconds timeout = std::chrono::seconds(20)) {
    Json state;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      state = program.call("WindowState").value("result", Json());
      if (state.is_object() && wanted(state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }

  // Waits until a visible window with exactly this title exists, and asks the window manager to
  // make it the active one (without waiting for that: a busy manager may take its time, which
  // the callers' pause covers).
  bool windowAppears(const std::string& title) {
    Helper search({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowactivate"},
                  screen.environment());
    return search.waitForExit(std::chrono::seconds(20)) == 0;
  }

  // The window's place on the screen: {x, y}.
  std::pair<int, int> windowPosition() {
    Helper geometry({"sh", "-c",
                     "xdotool search --onlyvisible --name '^Quenlo - AI 聊天助手$' getwindowgeometry --shell | "
                     "tr '\\n' ' ' >&3"},
                    screen.environment(), true);
    int x = -1, y = -1;
    std::sscanf(geometry.report().c_str(), "WINDOW=%*d X=%d Y=%d", &x, &y);
    return {x, y};
  }

  // Pointer actions of xdotool, ended before this returns.
  void pointer(std::vector<std::string> actions) {
    actions.insert(actions.begin(), "xdotool");
    Helper xdotool(actions, screen.environment());
    ASSERT_EQ(xdotool.waitForExit(std::chrono::seconds(20)), 0);
  }

  // Keys pressed on the active window (the program's, just shown), seen first by the window
  // manager as a user's keys are.
  void pressKeys(const std::string& keys) {
    Helper xdotool({"xdotool", "key", keys}, screen.environment());
    ASSERT_EQ(xdotool.waitForExit(std::chrono::seconds(20)), 0);
  }

  // The system's close (Alt+F4) until the window is in the state `closed` picks. The manager
  // closes the active window, and a window just shown again may not be active yet on a busy
  // machine, so a press that closed nothing is repeated.
  template <typename Closed>
  void closeWithAltF4(const Program& program, const Closed& closed) {
    for (int press = 0; press < 3; ++press) {
      pressKeys("alt+F4");
      if (closed(waitForWindow(program, closed, std::chrono::seconds(5)))) return;
    }
  }

  VirtualScreen screen;
  AppFolder folder;
};

bool shown(const Json& s) { return s.is_object() && s.value("visible", false) && !s.value("minimised", true); }

TEST_F(DesktopTest, WindowRendersThePageAndFollowsTheTitleBarAndTheTray) {
  TrayHost tray(screen.busAddress());
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady()) << program->output();

  auto state = waitForWindow(*program, [](const Json& s) { return shown(s) && s["trayAvailable"] == true; });
  ASSERT_EQ(state, (Json{{"desktop", true}, {"visible", true}, {"minimised", false}, {"maximised", false},
                         {"trayAvailable", true}}))
      << program->output();
  EXPECT_NE(tray.registeredItem(), "");
  EXPECT_TRUE(windowAppears("Quenlo - AI 聊天助手"));

  // The page covers itself with its splash until a model first became ready.
  const auto modelReady = [](const std::vector<Json>& all) {
    return std::ranges::any_of(all, [](const Json& s) { return s.value("model_ready", false); });
  };
  ASSERT_TRUE(modelReady(program->events().waitFor("server:status", modelReady))) << program->output();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the page takes the status in

  // The page rendered: a screenshot with text and controls (a blank window has a few colours),
  // and no failed load.
  GdkPixbuf* shot = nullptr;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (shot) g_object_unref(shot);
    shot = screen.capture();
    ASSERT_NE(shot, nullptr);
    if (distinctColours(shot) > kRenderedColours || std::chrono::steady_clock::now() > deadline) break;
  }
  std::filesystem::create_directories(QUENLO_SCREENSHOT_DIR);
  gdk_pixbuf_save(shot, QUENLO_SCREENSHOT_DIR "/desktop-window.png", "png", nullptr, nullptr);
  EXPECT_GT(distinctColours(shot), kRenderedColours) << "the window looks blank";
  g_object_unref(shot);
  EXPECT_NE(program->output().find("[window] 页面已加载"), std::string::npos) << program->output();
  EXPECT_EQ(program->output().find("page load failed"), std::string::npos) << program->output();

  // The page's title bar: a double-click maximises and restores, dragging moves the window.
  // (The bar is the window's top 40 pixels; its middle holds no control.)
  const auto barPoint = [&](int dx) {
    auto [x, y] = windowPosition();
    return std::vector<std::string>{std::to_string(x + 600 + dx), std::to_string(y + 20)};
  };
  const auto doubleClickBar = [&] {
    auto at = barPoint(0);
    pointer({"mousemove", at[0], at[1], "click", "--repeat", "2", "--delay", "80", "1"});
  };
  doubleClickBar();
  EXPECT_EQ(waitForWindow(*program, [](const Json& s) { return s["maximised"] == true; })["maximised"], true);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the page lays itself out for the new size
  doubleClickBar();
  ASSERT_EQ(waitForWindow(*program, [](const Json& s) { return s["maximised"] == false; })["maximised"], false);
  const int before = windowPosition().first;
  auto from = barPoint(0), by40 = barPoint(40), by120 = barPoint(120);
  pointer({"mousemove", from[0], from[1], "mousedown", "1", "mousemove", by40[0], by40[1], "sleep", "0.2",
           "mousemove", by120[0], by120[1], "sleep", "0.2", "mouseup", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(windowPosition().first, before + 60) << "the window did not follow the drag";

  // The title bar's buttons, through the bridge.
  program->call("WindowToggleMaximise");
  EXPECT_EQ(waitForWindow(*program, [](const Json& s) { return s["maximised"] == true; })["maximised"], true);
  program->call("WindowToggleMaximise");
  EXPECT_EQ(waitForWindow(*program, [](const Json& s) { return s["maximised"] == false; })["maximised"], false);
  program->call("WindowMinimise");
  EXPECT_EQ(waitForWindow(*program, [](const Json& s) { return s["minimised"] == true; })["minimised"], true);
  program->call("ShowWindow");
  EXPECT_TRUE(shown(waitForWindow(*program, shown)));

  // Hidden into the tray, and back with the tray icon's click.
  program->call("WindowHide");
  EXPECT_EQ(waitForWindow(*program, [](const Json& s) { return s["visible"] == false; })["visible"], false);
  ASSERT_TRUE(tray.secondaryActivate());
  EXPECT_TRUE(shown(waitForWindow(*program, shown)));

  // The system's close (Alt+F4) with the close action "ask" hides into the tray, asking nothing.
  const auto hidden = [](const Json& s) { return s.is_object() && !s.value("visible", true); };
  closeWithAltF4(*program, hidden);
  EXPECT_EQ(waitForWindow(*program, hidden)["visible"], false);

  // A second start shows the hidden window and leaves at once.
  {
    auto second = startProgram();
    EXPECT_EQ(second->waitForExit(), 0);
  }
  EXPECT_TRUE(shown(waitForWindow(*program, shown)));

  program->call("GracefulExit");
  EXPECT_EQ(program->waitForExit(), 0);
  auto progress = program->events().all();
  EXPECT_TRUE(std::ranges::any_of(progress, [](const Json& e) {
    return e["name"] == "shutdown:progress" && e["payload"]["stage"] == "done";
  }));
}

TEST_F(DesktopTest, WithoutATrayHostClosingMinimisesInsteadOfHiding) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  ASSERT_TRUE(shown(waitForWindow(*program, shown))) << program->output();

  program->call("WindowHide");
  auto state = waitForWindow(*program, [](const Json& s) { return s["minimised"] == true; });
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["minimised"], true);
  EXPECT_EQ(state["trayAvailable"], false);

  program->call("ShowWindow");
  ASSERT_TRUE(shown(waitForWindow(*program, shown)));
  const auto minimised = [](const Json& s) { return s.is_object() && s.value("minimised", false); };
  closeWithAltF4(*program, minimised);
  state = waitForWindow(*program, minimised);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["minimised"], true);
}

// The page's pickers open the desktop's file chooser over the window and answer with the file
// typed into it; a start-up failure shows its error box.
TEST_F(DesktopTest, FileChooserAnswersThePageAndErrorsShowABox) {
  auto program = startProgram();
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  ASSERT_TRUE(shown(waitForWindow(*program, shown)));
  const auto picture = folder.path() / "background.png";
  std::ofstream(picture) << "png";

  std::thread chooser([&] {
    ASSERT_TRUE(windowAppears("选择图片"));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the chooser takes keys once it has settled
    pressKeys("ctrl+l");
    Helper typing({"xdotool", "type", "--delay", "5", picture.string()}, screen.environment());
    ASSERT_EQ(typing.waitForExit(std::chrono::seconds(30)), 0);
    // The chooser looks the typed file up before it enables "Open".
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pressKeys("alt+o");  // the chooser's "Open" (Return may only take the path's completion)
  });
  auto chosen = program->call("SelectImageFile");
  chooser.join();
  EXPECT_EQ(chosen, (Json{{"result", picture.string()}}));

  std::thread cancelling([&] {
    ASSERT_TRUE(windowAppears("选择 LoRA 适配器"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pressKeys("Escape");
  });
  EXPECT_EQ(program->call("SelectLoraFile"), (Json{{"result", ""}}));
  cancelling.join();

  program->call("GracefulExit");
  ASSERT_EQ(program->waitForExit(), 0);
  std::ofstream(folder.path() / "config.json") << "{ not json";
  auto broken = startProgram();
  EXPECT_TRUE(windowAppears("配置加载失败")) << broken->output();
}

}  // namespace
}  // namespace quenlo::desktop::testing
