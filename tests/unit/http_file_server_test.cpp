#include <gtest/gtest.h>

#include "common/http/file_server.h"
#include "tests/support/recorder.h"

namespace orvane::http {
namespace {

using testing::record;

const EmbeddedFile kFiles[] = {
    {"web/index.html", "<!DOCTYPE html><html>home</html>"},
    {"web/js/app.js", "console.log('0123456789');"},
    {"web/css/style.css", "body{}"},
    {"web/css/a&b.css", "x"},
    {"web/compliments.yaml", "compliments:\n  - bravo\n"},
    {"web/icon.svg", "<svg></svg>"},
    {"web/empty.txt", ""},
};

class FileServerTest : public ::testing::Test {
 protected:
  class Adapter final : public Handler {
   public:
    explicit Adapter(const FileServer& f) : f_(f) {}
    void serveHTTP(ResponseWriter& w, Request& r) override { f_.serve(w, r); }

   private:
    const FileServer& f_;
  };
  testing::Recorded get(const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        const std::string& method = "GET") {
    Adapter a(files);
    return record(a, method, target, headers, false);
  }
  FileServer files{*EmbeddedFS(kFiles).sub("web")};
};

TEST_F(FileServerTest, ServesFilesWithTypesByExtensionOrContent) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/css/style.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/compliments.yaml", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.path);
    EXPECT_EQ(rec.response.status, 200) << c.path;
    EXPECT_EQ(rec.response.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(rec.response.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(rec.response.hasHeader("Last-Modified"));
  }
  EXPECT_EQ(get("/").response.body, "<!DOCTYPE html><html>home</html>");
}

TEST_F(FileServerTest, Redirects) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/index.html", "./"},
      {"/css", "css/"},
      {"/css?v=1", "css/?v=1"},
      {"/js/app.js/", "../app.js"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.target);
    EXPECT_EQ(rec.response.status, 301) << c.target;
    EXPECT_EQ(rec.response.header("Location"), c.location) << c.target;
    EXPECT_EQ(rec.response.body, "");
  }
}

TEST_F(FileServerTest, ListsADirectoryWithoutIndex) {
  auto rec = get("/css/");
  EXPECT_EQ(rec.response.status, 200);
  EXPECT_EQ(rec.response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.response.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&b.css\">a&amp;b.css</a>\n<a href=\"style.css\">style.css</a>\n</pre>\n");
}

TEST_F(FileServerTest, MissingFileIs404) {
  auto rec = get("/nope.js");
  EXPECT_EQ(rec.response.status, 404);
  EXPECT_EQ(rec.response.body, "404 page not found\n");
}

TEST_F(FileServerTest, ByteRanges) {
  const std::string js = "console.log('0123456789');";  // 26 bytes
  auto one = get("/js/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(one.response.status, 206);
  EXPECT_EQ(one.response.header("Content-Range"), "bytes 0-6/26");
  EXPECT_EQ(one.response.body, "console");

  auto suffix = get("/js/app.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.response.body, "');");

  auto many = get("/js/app.js", {{"Range", "bytes=0-1, 4-5"}});
  EXPECT_EQ(many.response.status, 206);
  const std::string type = many.response.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(many.response.body,
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/javascript; "
                "charset=utf-8\r\n\r\nco\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 4-5/26\r\nContent-Type: text/javascript; "
                "charset=utf-8\r\n\r\nol\r\n--" +
                boundary + "--\r\n");
  EXPECT_EQ(many.response.header("Content-Length"), std::to_string(many.response.body.size()));

  auto beyond = get("/js/app.js", {{"Range", "bytes=100-"}});
  EXPECT_EQ(beyond.response.status, 416);
  EXPECT_EQ(beyond.response.header("Content-Range"), "bytes */26");

  // The last zero bytes: nothing to send.
  auto lastNone = get("/js/app.js", {{"Range", "bytes=-0"}});
  EXPECT_EQ(lastNone.response.status, 416);
  EXPECT_EQ(lastNone.response.header("Content-Range"), "bytes */26");

  auto invalid = get("/js/app.js", {{"Range", "bytes=5-1"}});
  EXPECT_EQ(invalid.response.status, 416);

  auto tooMuch = get("/js/app.js", {{"Range", "bytes=0-20,0-20"}});
  EXPECT_EQ(tooMuch.response.status, 200);
  EXPECT_EQ(tooMuch.response.body, js);

  auto ifRange = get("/js/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.response.status, 200);

  auto empty = get("/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.response.status, 200);
}

TEST_F(FileServerTest, EncodedDotSegmentsAreCleanedWithinTheTree) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/%2e/css/style.css", 200, "body{}"},
      {"/a%2F..%2Fcss/style.css", 200, "body{}"},
      {"/js/%2E%2E/css/style.css", 200, "body{}"},
      {"/%2e%2e/%2e%2e/css/style.css", 200, "body{}"},
      // Whatever spelling of "..", the tree's root is as high as it goes.
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "404 page not found\n"},
      {"/..%2f..%2f..%2fetc%2fpasswd", 404, "404 page not found\n"},
      {"/css/.%2e/%2e./%2E%2e/etc/passwd", 404, "404 page not found\n"},
      {"/css%2F%2E%2E%2F%2E%2E%2Fweb%2Fcss%2Fstyle.css", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.target);
    EXPECT_EQ(rec.response.status, c.status) << c.target;
    EXPECT_EQ(rec.response.body, c.body) << c.target;
  }
}

TEST_F(FileServerTest, HeadSendsNoBody) {
  auto rec = get("/js/app.js", {}, "HEAD");
  EXPECT_EQ(rec.response.status, 200);
  EXPECT_EQ(rec.response.header("Content-Length"), "26");
}

TEST(EmbeddedFS, SubFailsWithoutTheFolder) {
  EXPECT_FALSE(EmbeddedFS(kFiles).sub("static").ok());
}

}  // namespace
}  // namespace orvane::http
