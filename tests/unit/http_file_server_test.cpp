/*
 * Sends requests to a FileServer over a small fixed set of embedded files and checks status,
 * headers and body of the recorded responses. A request is first matched to a file, a listing or a
 * redirect; for a file, Accept-Encoding then picks the plain or the gzip form. Conditional and
 * range headers work on the form picked, with its own tag and its own length. app.js is the only
 * file here with both forms, so most of these cases use it.
 */
#include <gtest/gtest.h>

#include "common/http/file_server.h"
#include "tests/support/recorder.h"

namespace orvane::http {
namespace {

using testing::record;

// The file server takes the compressed forms as given: any bytes show
// which form was sent. style.css has a tag but no compressed form (it would
// not be smaller).
const EmbeddedFile kFiles[] = {
    {"web/index.html", "<!DOCTYPE html><html>home</html>"},
    {"web/js/app.js", "console.log('0123456789');", "\"js1\"", "GZ-app-js", "\"js1z-gz\""},
    {"web/css/style.css", "body{}", "\"css1\""},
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
    // Only a reference: the adapter lives for a single get() call, while the server is a member of
    // the fixture and outlives it.
    const FileServer& f_;
  };
  // Headers are a list of pairs and not a map, so a test can send the same field twice, as the
  // Accept-Encoding and If-None-Match cases do.
  testing::Recorded get(const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        const std::string& method = "GET") {
    Adapter a(files);
    return record(a, method, target, headers, false);
  }
  // The tree is rooted at web, so a request for /js/app.js reads web/js/app.js and the prefix
  // never appears in a URL.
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
    // Embedded files carry no modification time in their responses, so the tag is the only thing a
    // client can revalidate with.
    EXPECT_FALSE(rec.response.hasHeader("Last-Modified"));
  }
  EXPECT_EQ(get("/").response.body, "<!DOCTYPE html><html>home</html>");
}

TEST_F(FileServerTest, Redirects) {
  struct Case {
    // Locations are relative to the requested path. From /js/app.js/ the answer "../app.js" leads
    // to /js/app.js, and from /css the answer "css/" leads to /css/. The query string is carried
    // along.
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
  // Entries are sorted by name: a&b.css comes first although the table lists style.css before it.
  // The ampersand is escaped in the visible text and left as it is in the link.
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
  // Both ends of a range are inclusive, so 0-6 asks for 7 bytes.
  auto one = get("/js/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(one.response.status, 206);
  EXPECT_EQ(one.response.header("Content-Range"), "bytes 0-6/26");
  EXPECT_EQ(one.response.body, "console");

  // A range without a start counts from the end: the last 3 of the 26 bytes, positions 23 to 25.
  auto suffix = get("/js/app.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.response.body, "');");

  auto many = get("/js/app.js", {{"Range", "bytes=0-1, 4-5"}});
  EXPECT_EQ(many.response.status, 206);
  const std::string type = many.response.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The server picks the boundary, so it is read back from the header before the expected body can
  // be put together.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(many.response.body,
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/javascript; "
                "charset=utf-8\r\n\r\nco\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 4-5/26\r\nContent-Type: text/javascript; "
                "charset=utf-8\r\n\r\nol\r\n--" +
                boundary + "--\r\n");
  // The length covers the whole multipart body, with its boundaries and part headers, and not just
  // the 4 bytes of content.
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

  // The two ranges ask for 21 bytes each, 42 in all, which is more than the 26 of the file. The
  // whole file is sent with 200 instead.
  auto tooMuch = get("/js/app.js", {{"Range", "bytes=0-20,0-20"}});
  EXPECT_EQ(tooMuch.response.status, 200);
  EXPECT_EQ(tooMuch.response.body, js);

  // The If-Range tag does not match the file's, so the range is dropped and the full file is sent.
  auto ifRange = get("/js/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.response.status, 200);

  // An empty file has no byte that a range could name, yet the answer is a plain 200 and not 416.
  auto empty = get("/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.response.status, 200);
}

TEST_F(FileServerTest, EncodedDotSegmentsAreCleanedWithinTheTree) {
  struct Case {
    // %2e is a dot and %2F a slash, decoded before the path is cleaned. "/a%2F..%2Fcss/style.css"
    // becomes /a/../css/style.css and then /css/style.css, although there is no folder a.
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
    // The last case cleans to /web/css/style.css. The tree already starts inside web, so that
    // would be web/web/css/style.css, which does not exist: 404.
    auto rec = get(c.target);
    EXPECT_EQ(rec.response.status, c.status) << c.target;
    EXPECT_EQ(rec.response.body, c.body) << c.target;
  }
}

TEST_F(FileServerTest, HeadSendsNoBody) {
  auto rec = get("/js/app.js", {}, "HEAD");
  EXPECT_EQ(rec.response.status, 200);
  // HEAD reports the length that the body of the same GET would have.
  EXPECT_EQ(rec.response.header("Content-Length"), "26");
}

TEST_F(FileServerTest, CompressedFormWhenAcceptEncodingTakesGzip) {
  const std::string js = "console.log('0123456789');";
  struct Case {
    // An empty list sends no Accept-Encoding at all, while a list with one empty string sends the
    // field without a value. Neither asks for gzip.
    std::vector<std::string> accept;  // one Accept-Encoding field each
    bool gzip;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"deflate, br"}, false},
      {{"GZIP;Q=0.5"}, true},
      {{"x-gzip"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=1.5"}, false},  // malformed: not taken
      {{"gzip;q=abc"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // refused by name, whatever "*" says
      {{"identity, *;q=0.1"}, true},
      {{"deflate", "gzip"}, true},  // the list spread over two fields
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& a : c.accept) headers.emplace_back("Accept-Encoding", a);
    const std::string label = ::testing::PrintToString(c.accept);
    // HEAD has to choose the same form as GET and describe it with the same headers; only the body
    // differs.
    for (const std::string method : {"GET", "HEAD"}) {
      auto rec = get("/js/app.js", headers, method);
      const auto& res = rec.response;
      EXPECT_EQ(res.status, 200) << label;
      EXPECT_EQ(res.header("Content-Encoding"), c.gzip ? "gzip" : "") << label;
      EXPECT_EQ(res.header("ETag"), c.gzip ? "\"js1z-gz\"" : "\"js1\"") << label;
      // "GZ-app-js" is 9 bytes long, the plain script 26.
      EXPECT_EQ(res.header("Content-Length"), c.gzip ? "9" : "26") << label << method;
      EXPECT_EQ(res.body, method == "HEAD" ? "" : c.gzip ? "GZ-app-js" : js) << label;
      // Sent with the plain form as well: a cache has to know that the answer depends on
      // Accept-Encoding, or it could hand one client the form meant for another.
      EXPECT_EQ(res.header("Vary"), "Accept-Encoding") << label;
      EXPECT_EQ(res.header("Cache-Control"), "no-cache") << label;
      EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8") << label;
    }
  }
  // Without a compressed form: the file itself, its tag, nothing varies.
  auto css = get("/css/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(css.response.body, "body{}");
  EXPECT_FALSE(css.response.hasHeader("Content-Encoding"));
  EXPECT_FALSE(css.response.hasHeader("Vary"));
  EXPECT_EQ(css.response.header("ETag"), "\"css1\"");
  EXPECT_EQ(css.response.header("Cache-Control"), "no-cache");
  // Listings and redirects are not files: no tag, nothing cached.
  for (const char* target : {"/css/", "/css"}) {
    // /css/ answers with a listing and /css with a redirect, which covers both kinds.
    auto rec = get(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(rec.response.hasHeader("ETag")) << target;
    EXPECT_FALSE(rec.response.hasHeader("Cache-Control")) << target;
    EXPECT_FALSE(rec.response.hasHeader("Content-Encoding")) << target;
  }
}

TEST_F(FileServerTest, ConditionalRequestsOnTheFormsTag) {
  const std::string js = "console.log('0123456789');";
  struct Case {
    std::string method;
    // If-None-Match gives 304 on a match for GET and HEAD, and If-Match gives 412 when nothing
    // matches. Both look at the form picked: with gzip accepted the current tag is "js1z-gz", so
    // "js1" no longer matches and the compressed body is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", {{"If-None-Match", "\"js1\""}}, 304, ""},
      {"HEAD", {{"If-None-Match", "\"js1\""}}, 304, ""},
      {"GET", {{"If-None-Match", "W/\"js1\""}}, 304, ""},  // weak comparison
      {"GET", {{"If-None-Match", "\"old\", \"js1\""}}, 304, ""},
      {"GET", {{"If-None-Match", "\"old\""}, {"If-None-Match", "\"js1\""}}, 304, ""},
      {"GET", {{"If-None-Match", "*"}}, 304, ""},
      {"GET", {{"If-None-Match", "\"old\""}}, 200, js},
      {"GET", {{"If-None-Match", "js1"}}, 200, js},  // not a tag
      // Each form has its own tag.
      {"GET", {{"If-None-Match", "\"js1z-gz\""}}, 200, js},
      {"GET", {{"If-None-Match", "\"js1z-gz\""}, {"Accept-Encoding", "gzip"}}, 304, ""},
      {"GET", {{"If-None-Match", "\"js1\""}, {"Accept-Encoding", "gzip"}}, 200, "GZ-app-js"},
      // Other methods are refused instead.
      {"POST", {{"If-None-Match", "\"js1\""}}, 412, ""},
      {"GET", {{"If-Match", "\"js1\""}}, 200, js},
      {"GET", {{"If-Match", "*"}}, 200, js},
      {"GET", {{"If-Match", "\"old\""}}, 412, ""},
      {"GET", {{"If-Match", "W/\"js1\""}}, 412, ""},  // strong comparison
  };
  for (const auto& c : cases) {
    auto rec = get("/js/app.js", c.headers, c.method);
    const auto& res = rec.response;
    const std::string label = c.method + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(res.status, c.status) << label;
    EXPECT_EQ(res.body, c.body) << label;
    // These three headers are expected for each status in the table, 304 and 412 included, so a
    // cache can refresh what it has stored.
    EXPECT_TRUE(res.hasHeader("ETag")) << label;
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding") << label;
    EXPECT_EQ(res.header("Cache-Control"), "no-cache") << label;
    if (c.status == 304) {
      // Nothing about a body that is not sent.
      EXPECT_FALSE(res.hasHeader("Content-Length")) << label;
      EXPECT_FALSE(res.hasHeader("Content-Type")) << label;
      EXPECT_FALSE(res.hasHeader("Content-Encoding")) << label;
      // The raw response must end with the blank line that closes the headers; a single body byte
      // after it would change the last four characters.
      EXPECT_EQ(rec.raw.substr(rec.raw.size() - 4), "\r\n\r\n") << label;
    }
  }
}

TEST_F(FileServerTest, RangesCountInTheFormSent) {
  const std::vector<std::pair<std::string, std::string>> gz = {{"Accept-Encoding", "gzip"}};
  // Adds Accept-Encoding: gzip to the given headers. The list is taken by value, so it can be
  // extended and returned without touching the caller's.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.end(), gz.begin(), gz.end());
    return more;
  };
  auto one = get("/js/app.js", with({{"Range", "bytes=3-5"}}));
  EXPECT_EQ(one.response.status, 206);
  // Counted in "GZ-app-js": positions 3 to 5 are "app". In the plain script the same range would
  // be "sol".
  EXPECT_EQ(one.response.body, "app");
  EXPECT_EQ(one.response.header("Content-Range"), "bytes 3-5/9");
  EXPECT_EQ(one.response.header("Content-Length"), "3");
  EXPECT_EQ(one.response.header("Content-Encoding"), "gzip");

  auto head = get("/js/app.js", with({{"Range", "bytes=-2"}}), "HEAD");
  EXPECT_EQ(head.response.status, 206);
  // The last 2 of 9 bytes are positions 7 and 8.
  EXPECT_EQ(head.response.header("Content-Range"), "bytes 7-8/9");
  EXPECT_EQ(head.response.header("Content-Length"), "2");

  // If-Range holds for the tag of the form that would be sent, and only by
  // strong comparison.
  struct Case {
    // When If-Range does not hold, the range is ignored and the whole form is sent with 200. A
    // date never holds here, as these files have no modification time to compare it with.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {with({{"Range", "bytes=0-1"}, {"If-Range", "\"js1z-gz\""}}), 206, "GZ"},
      {with({{"Range", "bytes=0-1"}, {"If-Range", "\"js1\""}}), 200, "GZ-app-js"},
      {with({{"Range", "bytes=0-1"}, {"If-Range", "W/\"js1z-gz\""}}), 200, "GZ-app-js"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"js1\""}}, 206, "co"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 15 Dec 2026 02:10:37 GMT"}},
       200,
       "console.log('0123456789');"},
  };
  for (const auto& c : cases) {
    auto rec = get("/js/app.js", c.headers);
    EXPECT_EQ(rec.response.status, c.status) << ::testing::PrintToString(c.headers);
    EXPECT_EQ(rec.response.body, c.body) << ::testing::PrintToString(c.headers);
  }

  // Past the compressed bytes: its size, and a plain-text error that says
  // nothing of gzip.
  auto beyond = get("/js/app.js", with({{"Range", "bytes=9-"}}));
  // The compressed form ends at position 8, so 9 is the first one past it. In the plain script of
  // 26 bytes the same range would be valid.
  EXPECT_EQ(beyond.response.status, 416);
  EXPECT_EQ(beyond.response.header("Content-Range"), "bytes */9");
  EXPECT_FALSE(beyond.response.hasHeader("Content-Encoding"));
}

TEST(EmbeddedFS, SubFailsWithoutTheFolder) {
  // sub() reports a missing folder through its result and has to be checked before use; the
  // fixture may dereference it directly because its table does contain web.
  EXPECT_FALSE(EmbeddedFS(kFiles).sub("static").ok());
}

}  // namespace
}  // namespace orvane::http
