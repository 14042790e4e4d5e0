// The embedded page: files by path, and the page's own routes answered with index.html.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/page_assets.h"

namespace quenlo::bridge {
namespace {

TEST(PageAssets, AnswersFilesAndPageRoutes) {
  const std::vector<EmbeddedFile> files = {
      {"/index.html", "<html>index</html>"},
      {"/assets/app.js", "run()"},
      {"/favicon.ico", "icon"},
  };
  // A small list of files takes the place of the built-in page, so the expected bytes are known
  // exactly.
  PageAssets page(files);

  struct Case {
    std::string path;
    // No value means that the path must not be found.
    std::optional<std::string> body;
    std::string content_type;
  };
  // The page's routes get index.html, with or without a slash at the end. A missing script must
  // not, or the browser would receive HTML where it expects code.
  const std::vector<Case> cases = {
      {"/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/settings", "<html>index</html>", "text/html; charset=utf-8"},
      {"/knowledge/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", "run()", "text/javascript; charset=utf-8"},
      {"/favicon.ico", "icon", "image/x-icon"},
      {"/assets/missing.js", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = page.find(c.path);
    // After this check both sides have a value or neither has, so the lines below can read both.
    ASSERT_EQ(asset.has_value(), c.body.has_value());
    if (!asset) continue;
    EXPECT_EQ(asset->bytes, *c.body);
    EXPECT_EQ(asset->content_type, c.content_type);
  }
}

// The page built from frontend/ is in the program, with the script its index loads.
TEST(PageAssets, TheBuiltInPageIsEmbedded) {
  PageAssets assets;
  auto index = assets.find("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<title>Quenlo</title>"), std::string_view::npos);
  const std::string_view html = index->bytes;
  // The script's file name is not fixed here, so it is read from the HTML instead of being written
  // into the test.
  const auto src = html.find("<script type=\"module\"");
  ASSERT_NE(src, std::string_view::npos) << html;
  // 5 is the length of src=" including its quote. For src="./assets/a.js" the start falls on the
  // dot, and the path runs up to the closing quote.
  const auto start = html.find("src=\"", src) + 5;
  auto path = html.substr(start, html.find('"', start) - start);  // "./assets/index-….js"
  // Embedded files are looked up by paths that begin with a slash, so "./assets/a.js" becomes
  // "/assets/a.js".
  if (path.starts_with(".")) path.remove_prefix(1);
  auto script = assets.find(path);
  ASSERT_TRUE(script.has_value()) << path;
  EXPECT_EQ(script->content_type, content_type_for(path));
  EXPECT_FALSE(script->bytes.empty());
}

}  // namespace
}  // namespace quenlo::bridge
