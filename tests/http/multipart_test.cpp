/*
 * Exercises multipart/form-data handling at two levels: through a running server, with uploads
 * sent by the httptest client, and by calling the parser directly on a hand-written body. In the
 * server tests the handler turns what it saw into JSON, because facts such as a temporary file's
 * mode can only be read while the request is alive; the test then judges that JSON. Spilled data
 * is steered into a private directory, through TMPDIR or ServerOptions::tempDir, so leftovers can
 * be looked for afterwards without meeting files of other processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "base/http/internal.hpp"
#include "test_util.hpp"

using base::http::Context;
using base::http::Engine;
using httptest::TempDir;
using httptest::TestServer;

namespace {

// Points TMPDIR at a fresh directory while alive (set before any server thread starts).
struct TmpDirEnv {
  // Members are destroyed after the destructor body has run, so TMPDIR is put back before this
  // directory object goes away.
  TempDir dir;
  std::string old;
  // Tells an unset TMPDIR from one set to the empty string; old is empty in both cases.
  bool had;
  TmpDirEnv() {
    const char* o = std::getenv("TMPDIR");
    had = o != nullptr;
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    if (had) old = o;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~TmpDirEnv() {
    if (had) {
      ::setenv("TMPDIR", old.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

// Fills n bytes by a fixed formula, so a test can rebuild the expected content. With seed 'A'
// (65), byte 0 is 65, byte 1 is 65 + 31 = 96 and byte 2 is 65 + 62 % 61 = 66. The i / 4099 term
// breaks the plain 61-byte period, so that shifted or swapped blocks show up. The offset is at
// most 60, which keeps seeds up to 'C' within 7-bit characters; FormReport puts such bytes into
// JSON strings.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 4099) % 61);
  return s;
}

// Describes the parsed form as JSON, checking spilled files while they still exist.
void FormReport(Context& c) {
  // A std::runtime_error from parsing or reading becomes a 400 whose body is exactly the exception
  // text, which MalformedBodiesGiveClearErrors compares word for word.
  try {
    const auto& form = c.Req().Form();
    boost::json::object o;
    boost::json::array values;
    // Pairs in an array keep repeated names apart; as keys of a JSON object the second "note"
    // would overwrite the first.
    for (const auto& [k, v] : form.values) values.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
    o["values"] = values;
    boost::json::array files;
    for (const auto& f : form.files) {
      boost::json::object fo;
      fo["field"] = f.field;
      fo["filename"] = f.filename;
      fo["type"] = f.contentType;
      fo["size"] = f.size;
      fo["inMemory"] = f.InMemory();
      std::string content = f.ReadAll();
      // Reported next to f.size so that the recorded length can be held against the bytes really
      // read back.
      fo["readAllSize"] = content.size();
      fo["head"] = content.substr(0, 16);
      // Content shorter than 16 bytes is its own tail. Without the test, 11 - 16 would wrap around
      // in size_t and substr would throw std::out_of_range.
      fo["tail"] = content.size() >= 16 ? content.substr(content.size() - 16) : content;
      if (!f.InMemory()) {
        // Zeroed first, so a failed stat reports mode 0 instead of leftover stack bytes.
        struct stat st {};
        fo["exists"] = ::stat(f.tempPath.c_str(), &st) == 0;
        fo["mode"] = st.st_mode & 0777;
        fo["tempPath"] = f.tempPath;
      }
      files.push_back(fo);
    }
    o["files"] = files;
    c.JSON(200, o);
  } catch (const std::runtime_error& e) {
    c.String(400, e.what());
  }
}

}  // namespace

// The expected split follows from the 8 MiB budget and the order of the files: a.bin takes 5 MiB
// and leaves 3, so b.bin with 5 MiB no longer fits and goes to disk, as does big.bin with 20.
TEST(Multipart, LargeUploadSpillsBeyondTheMemoryBudgetAndCleansUp) {
  // Built before the server and destroyed after it, so TMPDIR does not change while server threads
  // run.
  TmpDirEnv tmp;
  TestServer s([](Engine& e) { e.POST("/upload", FormReport); });
  // Pins the default that the file sizes below are chosen around; with another budget the wanted
  // inMemory flags would be wrong.
  ASSERT_EQ(s.engine.MaxMultipartMemory(), 8u << 20);
  httptest::Request r;
  r.method = "POST";
  r.url = s.Url("/upload");
  r.timeoutMs = 60000;
  std::string a = Pattern(5 << 20, 'A'), b = Pattern(5 << 20, 'B'), big = Pattern(20 << 20, 'C');
  // Each part is field name, file name, content and content type. An empty file name makes it a
  // plain value, and the two "note" parts surround the files to show that values keep their order.
  r.parts = {{"note", "", "hello world", ""},
             {"f", "a.bin", a, "application/x-a"},
             {"f", "b.bin", b, ""},
             {"big", "big.bin", big, "application/octet-stream"},
             {"note", "", "second", ""}};
  auto res = httptest::Fetch(r);
  ASSERT_EQ(res.status, 200) << res.body << res.error;
  auto o = boost::json::parse(res.body).as_object();
  EXPECT_EQ(o["values"], (boost::json::array{boost::json::array{"note", "hello world"}, boost::json::array{"note", "second"}}));
  auto& files = o["files"].as_array();
  ASSERT_EQ(files.size(), 3u);
  struct Want {
    const char* filename;
    const std::string* content;
    bool inMemory;
  } want[] = {{"a.bin", &a, true}, {"b.bin", &b, false}, {"big.bin", &big, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& f = files[i].as_object();
    EXPECT_EQ(f["filename"], want[i].filename);
    EXPECT_EQ(f["size"].to_number<std::uint64_t>(), want[i].content->size());
    EXPECT_EQ(f["readAllSize"].to_number<std::uint64_t>(), want[i].content->size());
    EXPECT_EQ(f["head"].as_string(), want[i].content->substr(0, 16));
    EXPECT_EQ(f["tail"].as_string(), want[i].content->substr(want[i].content->size() - 16));
    EXPECT_EQ(f["inMemory"].as_bool(), want[i].inMemory) << want[i].filename;
    if (!want[i].inMemory) {
      EXPECT_TRUE(f["exists"].as_bool());
      EXPECT_EQ(f["mode"].to_number<int>(), 0600);
      // rfind with position 0 is a starts-with test. The added slash keeps a sibling directory
      // whose name merely begins with the same characters from matching.
      EXPECT_EQ(std::string(f["tempPath"].as_string()).rfind(tmp.dir.path() + "/", 0), 0u);
    }
  }
  EXPECT_EQ(files[0].as_object()["type"], "application/x-a");
  // Removed once the request is over, before the answer left.
  EXPECT_EQ(httptest::CountUploadTempFiles(tmp.dir.path()), 0);
}

TEST(Multipart, MalformedBodiesGiveClearErrors) {
  TestServer s([](Engine& e) { e.POST("/upload", FormReport); });
  // The cases that use this header have a valid boundary, so their errors must come from the body
  // itself.
  const std::string ct = "Content-Type: multipart/form-data; boundary=XyZ";
  // The two truncated bodies differ in the blank line that ends the part headers: where it was
  // seen, the value is what breaks off, otherwise the headers are.
  struct Case {
    std::string contentType, body, error;
  } cases[] = {
      {"Content-Type: application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"Content-Type: multipart/form-data", "--x\r\n", "multipart: no boundary parameter in Content-Type"},
      {ct, "no delimiter here", "multipart: body does not contain the boundary from Content-Type"},
      {ct, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end",
       "multipart: unexpected end of body: missing closing boundary"},
      {ct, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
       "multipart: unexpected end of body in part headers"},
      {ct, "--XyZ\r\nbroken header\r\n\r\nv\r\n--XyZ--", "multipart: malformed part header \"broken header\""},
      {ct, "--XyZ junk\r\n", "multipart: malformed boundary line"},
  };
  for (const auto& tc : cases) {
    auto r = httptest::Call("POST", s.Url("/upload"), {tc.contentType}, tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.body, tc.error) << tc.body;
  }
}

TEST(Multipart, ParserDetails) {
  using base::http::detail::ParseMultipart;
  // Written by hand to control each byte, including header case, quoting and the text around the
  // parts, which a client library would normalise.
  std::string body =
      "preamble to ignore\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"q\\\"uoted\"; filename=\"x \\\"y\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n"
      "--b\r\n"
      "content-disposition: FORM-DATA; name=utf; filename*=UTF-8''%E4%B8%AD.txt; filename=\"fallback.txt\"\r\n\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n\r\n"
      "zzz\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"v\"\r\n\r\n"
      "--not-the-boundary\r\n--bb\r\n"
      "--b--\r\n"
      "epilogue";
  auto form = ParseMultipart("multipart/form-data; boundary=\"b\"", body, 1 << 20);
  // Four parts carry a form-data disposition, but just two count as files: "empty" has a blank
  // file name and "v" has none.
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0].field, "q\"uoted");
  EXPECT_EQ(form.files[0].filename, "x \"y\".txt");
  EXPECT_EQ(form.files[0].contentType, "text/plain");
  // The CRLF in front of a delimiter belongs to the delimiter, so the content ends at "line2"
  // while its inner line break stays.
  EXPECT_EQ(form.files[0].data, "line1\r\nline2");
  // filename* wins over the plain filename, and its percent escapes decode to the three UTF-8
  // bytes E4 B8 AD.
  EXPECT_EQ(form.files[1].filename, "\xE4\xB8\xAD.txt");
  EXPECT_EQ(form.files[1].size, 0u);
  // A file input left empty arrives as filename="": a plain (empty) value.
  ASSERT_EQ(form.values.count("empty"), 1u);
  EXPECT_EQ(form.values.find("empty")->second, "");
  // A part with another disposition is dropped without failing the whole body.
  EXPECT_EQ(form.values.count("skipped"), 0u);
  // A line that starts with "--b" is not yet a boundary: in "--bb" another character follows
  // directly, so it remains content.
  EXPECT_EQ(form.values.find("v")->second, "--not-the-boundary\r\n--bb");
}

// Which bodies go to a file while they arrive, and what a client hears when the file cannot be
// written: multipart bodies past the threshold only, and a failed spill never reaches the handler.
TEST(Multipart, BodiesSpillWhileTheyArriveAndAFailedSpillIsAClear5xx) {
  TempDir tmp;
  struct Case {
    const char* name;
    // The case that is not multipart names a missing directory on purpose: any attempt to spill it
    // would give the 500 of the last case.
    std::string tempDir;
    // Zero turns spilling off; it does not mean that every body is spilled.
    std::uint64_t spillAbove;
    bool multipart;
    std::size_t size;
    long status;
    std::string body;  // the answer; "" when the handler reports the body
  } cases[] = {
      {"multipart past the threshold, spilled", tmp.path(), 64 << 10, true, 256 << 10, 200, ""},
      {"multipart below the threshold, in memory", tmp.path(), 1 << 20, true, 256 << 10, 200, ""},
      {"spilling turned off", tmp.path(), 0, true, 256 << 10, 200, ""},
      {"not multipart: never spilled", "/nonexistent-quillon-dir", 64 << 10, false, 256 << 10, 200, ""},
      {"multipart to a missing directory", "/nonexistent-quillon-dir", 64 << 10, true, 256 << 10, 500,
       "cannot store the request body: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::ServerOptions o;
    o.tempDir = c.tempDir;
    o.bodySpillSize = c.spillAbove;
    // Atomic because the handler counts on a server thread while the test thread reads. It starts
    // at zero for each case.
    std::atomic<int> handled{0};
    TestServer s(
        [&](Engine& e) {
          e.POST("/upload", [&](Context& ctx) {
            ++handled;
            // BodyFile is reached through the internal base class. static_cast does no run-time
            // check, so this relies on the request object really deriving from RequestBase.
            auto& rq = static_cast<base::http::detail::RequestBase&>(ctx.Req());
            boost::json::object out{{"spilled", rq.BodyFile() != nullptr}, {"inMemory", rq.Body().size()}};
            if (c.multipart) out["fileSize"] = ctx.Req().Form().files.at(0).size;
            ctx.JSON(200, out);
          });
        },
        o);
    std::string content = Pattern(c.size, 'S');
    httptest::Request r;
    r.method = "POST";
    r.url = s.Url("/upload");
    if (c.multipart) {
      r.parts = {{"file", "s.bin", content, ""}};
    } else {
      r.headers = {"Content-Type: application/octet-stream"};
      r.body = content;
    }
    auto res = httptest::Fetch(r);
    EXPECT_EQ(res.status, c.status) << res.body << res.error;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
      // The failure is answered by the server before routing reaches the handler.
      EXPECT_EQ(handled.load(), 0);
      continue;
    }
    auto j = boost::json::parse(res.body).as_object();
    // Worked through: 256 KiB against 64 KiB spills, against 1 MiB it does not, and a threshold of
    // 0 never does. The real body is slightly longer than c.size because of the part headers, so
    // the sizes stay well away from the threshold.
    const bool spilled = c.multipart && c.spillAbove > 0 && c.size > c.spillAbove;
    EXPECT_EQ(j["spilled"].as_bool(), spilled);
    // A spilled body leaves Body() empty, and one kept in memory must not be empty, so both
    // directions are tested at once.
    EXPECT_EQ(j["inMemory"].to_number<std::uint64_t>() == 0, spilled);
    if (c.multipart) {
      EXPECT_EQ(j["fileSize"].to_number<std::uint64_t>(), c.size);
    }
    // A spilled body has no name in the directory, even while it is read.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}
