// Region OCR of a page: the script's command line and how its output is
// read, against a script the test writes (a real child process over a real
// vault), and the command wired through the dispatcher.
#include <fstream>

#include "documents/documents_fixture.h"
#include "sidecar/region_ocr.h"

namespace {

using namespace doctest;
namespace fs = std::filesystem;

// Relative to the vault root, as a page row stores it; put and the expected arguments join it to
// the root themselves.
const std::string kImage = "out/vault/runs/c1/doc/pages/page_0001.png";

// Records its arguments, working folder, environment and standard input in
// seen.json under the working folder, then prints reply.txt, writes
// stderr.txt to standard error and exits with the number in exit.txt.
const char* kScript = R"(import json, os, sys
def data(name, default=b""):
    return open(name, "rb").read() if os.path.exists(name) else default
json.dump({"argv": sys.argv, "cwd": os.getcwd(), "utf8": os.environ.get("PYTHONUTF8"),
           "encoding": os.environ.get("PYTHONIOENCODING"), "stdin": sys.stdin.read()}, open("seen.json", "w"))
sys.stdout.buffer.write(data("reply.txt"))
sys.stderr.buffer.write(data("stderr.txt"))
sys.exit(int(data("exit.txt", b"0")))
)";

// Each test gets a new vault with one page, its image and a script that succeeds, so a test
// changes just the part it is about. The script's reply files live in the vault root, which works
// because the root is the child's working folder.
class RegionOcr : public ::testing::Test {
 protected:
  DocVault v;
  fs::path script = v.root() / "engines/vlm-scan-transcription/scripts/local_ocr.py";

  void SetUp() override {
    v.add_page({.id = "p1", .image = kImage});
    // The PNG signature is enough as content, since the test script records the path and does not
    // open the image.
    put(kImage, "\x89PNG\r\n\x1a\n");
    put(script, kScript);
    reply(R"({"ok":true,"engine":"apple_vision","text":"Invoice","mean_confidence":0.9,"char_count":7,"error":null})");
  }
  // Joining an absolute path to the root yields that absolute path, so both kImage, which is
  // relative, and script, which is not, can be passed.
  void put(const fs::path& rel, const std::string& content) const {
    const fs::path p = v.root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Writes all three files each time, so the error output or exit code of one table row cannot
  // leak into the next.
  void reply(const std::string& out, const std::string& err = "", int code = 0) const {
    put("reply.txt", out);
    put("stderr.txt", err);
    put("exit.txt", std::to_string(code));
  }
  sidecar::RegionOcrContext context(const std::string& local_ocr = "auto") const {
    return {v.root(), v.db(), testsupport::ScriptedEngine::python(), local_ocr};
  }
  static sidecar::RegionOcrRequest request(std::array<double, 4> rect = {0.1, 0.25, 0.5, 1}, std::int32_t rotation = 0,
                                           const std::string& page = "p1") {
    return {"c1", page, rect, rotation};
  }
  // What the script saw, or null when it did not run.
  Json seen() const {
    // The script writes seen.json to its working folder, so finding it here also depends on the
    // child having been started in the vault root.
    std::ifstream f(v.root() / "seen.json");
    return f ? Json::parse(f) : Json();
  }
};

TEST_F(RegionOcr, SendsTheImageRectangleRotationDirectionAndEngine) {
  struct Case {
    std::array<double, 4> rect;
    std::int32_t rotation;
    // The first two lines of fields are the inputs; the line after them holds what must appear on
    // the command line.
    std::string setting, stored_direction;
    // Coordinates are written with five decimals: 0.123456 becomes 0.12346 and 0.000004 becomes
    // 0.00000. The setting "off" is passed on as auto. The direction must match vertical_rl
    // exactly, so a trailing space or capitals give ltr.
    std::string crop, rotation_arg, engine, direction;
  } cases[] = {
      {{0.1, 0.25, 0.5, 1}, 0, "auto", "ltr", "0.10000,0.25000,0.50000,1.00000", "0", "auto", "ltr"},
      // Outside 0..1 and a left edge right of the right edge go unchanged.
      {{0.9, -0.2, 0.1, 1.5}, 90, "rapidocr", "vertical_rl", "0.90000,-0.20000,0.10000,1.50000", "90", "rapidocr",
       "vertical_rl"},
      {{0.123456, 0, 1, 0.000004}, -90, "off", "vertical_rl ", "0.12346,0.00000,1.00000,0.00000", "-90", "auto", "ltr"},
      {{0, 0, 1, 1}, 270, "apple_vision", "VERTICAL_RL", "0.00000,0.00000,1.00000,1.00000", "270", "apple_vision", "ltr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crop);
    v.run("UPDATE pages SET reading_direction = ?1 WHERE id = 'p1'", c.stored_direction);
    auto r = sidecar::ocr_cropped_page_region(context(c.setting), request(c.rect, c.rotation));
    ASSERT_TRUE(r) << r.error();
    const Json s = seen();
    // Python puts the script's own path first in sys.argv, so the interpreter does not appear
    // here. The comparison fixes the order of the options as well as their values.
    const Json want = {script.string(), "--image", (v.root() / kImage).string(), "--crop", c.crop,
                       "--rotation", c.rotation_arg, "--direction", c.direction, "--engine", c.engine};
    EXPECT_EQ(s["argv"], want);
    // getcwd reports the folder with links resolved, hence the canonical root on the other side.
    EXPECT_EQ(fs::path(s["cwd"].get<std::string>()), fs::canonical(v.root()));
    EXPECT_EQ(s["utf8"], "1");
    EXPECT_EQ(s["encoding"], "utf-8");
    // The script reads standard input to its end, so the child must be given an input that ends at
    // once; otherwise the run would hang here.
    EXPECT_EQ(s["stdin"], "");
  }
}

TEST_F(RegionOcr, ReadsTheScriptsObject) {
  // Fields are read one by one, and a missing or mistyped one falls back to its default: "yes" is
  // not true, 7 is not an engine name and 2.5 is not a count. Even an array is accepted and gives
  // defaults throughout. An ok of false is a result, not a failed call.
  struct Case {
    std::string out, err;
    int code;
    std::string want;  // the result as JSON text
  } cases[] = {
      {R"({"ok":true,"engine":"apple_vision","text":"Invoice","mean_confidence":0.9,"char_count":7,"error":null})", "", 0,
       R"({"ok":true,"engine":"apple_vision","text":"Invoice","mean_confidence":0.9,"char_count":7,"error":null})"},
      {R"({"ok":false,"error":"框选区域为空"})", "", 1,
       R"({"ok":false,"engine":"none","text":"","mean_confidence":0.0,"char_count":0,"error":"框选区域为空"})"},
      // An integer confidence is a number; a negative or fractional count is none.
      {R"({"ok":true,"engine":"e","text":"t","mean_confidence":1,"char_count":-3})", "", 0,
       R"({"ok":true,"engine":"e","text":"t","mean_confidence":1.0,"char_count":0,"error":null})"},
      {R"({"ok":"yes","engine":7,"text":null,"mean_confidence":"0.5","char_count":2.5,"error":false})", "", 0,
       R"({"ok":false,"engine":"none","text":"","mean_confidence":0.0,"char_count":0,"error":null})"},
      {"[1,2]", "", 0, R"({"ok":false,"engine":"none","text":"","mean_confidence":0.0,"char_count":0,"error":null})"},
      // A failing exit after a valid object still answers the object.
      {"  \n" R"({"ok":true,"engine":"apple_vision_live","text":"證據","mean_confidence":0.5,"char_count":2})" "\n",
       "warning\n", 1,
       R"({"ok":true,"engine":"apple_vision_live","text":"證據","mean_confidence":0.5,"char_count":2,"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    reply(c.out, c.err, c.code);
    auto r = sidecar::ocr_cropped_page_region(context(), request());
    ASSERT_TRUE(r) << r.error();
    // Comparing the JSON text also fixes the order of the keys, the null kept for error, and a
    // confidence of 1 written as 1.0.
    EXPECT_EQ(util::dump_compact(sidecar::to_json(*r)), c.want);
  }
}

TEST_F(RegionOcr, OutputThatIsNotOneJsonValueFailsWithTheWholeErrorOutput) {
  const std::string prefix = "解析本机 OCR 输出失败: ";
  // The four outputs are empty, a log line ahead of the object, two objects in a row, and bytes
  // that are not UTF-8. White space around a single object is accepted, as the test above shows,
  // but other text is not.
  for (const std::string& out : {std::string(""), std::string("loading models\n{\"ok\":true}"),
                                std::string("{\"ok\":true}\n{\"ok\":true}"), std::string("\xff\xfe")}) {
    SCOPED_TRACE(out);
    // The exit code is 0, so the failure comes from the output alone.
    reply(out, "  detail \xff\n", 0);
    auto r = sidecar::ocr_cropped_page_region(context(), request());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    // The error output is quoted whole, with its spaces and newline, and the invalid byte \xff is
    // replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_TRUE(r.error().ends_with(" (  detail \xEF\xBF\xBD\n)")) << r.error();
  }
}

TEST_F(RegionOcr, FailuresBeforeTheScriptRunsStartNoProcess) {
  v.add_case("c2");
  v.add_raw("r2", "其他.pdf", "inbox/其他.pdf", "c2");
  v.add_doc("d2", "其他", "r2", "c2");
  v.add_page({.id = "p2", .doc = "d2", .raw = "r2"}, "c2");
  // p3 points out of the vault root and p4 at a file that does not exist. Both belong to case c1,
  // so they pass the page lookup and fail at the image path.
  v.add_page({.id = "p3", .seq = 2, .image = "../outside.png"});
  v.add_page({.id = "p4", .seq = 3, .image = "out/vault/runs/c1/doc/pages/missing.png"});
  struct Case {
    std::string page, message_start;
  } cases[] = {
      {"p2", "查询页面原件路径失败: "},  // a page of another case is not found
      {"nope", "查询页面原件路径失败: "},
      {"p3", ""},
      {"p4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto r = sidecar::ocr_cropped_page_region(context(), request({0, 0, 1, 1}, 0, c.page));
    ASSERT_FALSE(r);
    // An empty message_start matches any message, so for p3 and p4 the test checks just that the
    // call fails and no script ran.
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    EXPECT_TRUE(seen().is_null()) << "the script ran for " << c.page;
  }
  // Removed after the loop, so that the rows above fail while the script is still in place.
  fs::remove(script);
  auto r = sidecar::ocr_cropped_page_region(context(), request());
  EXPECT_EQ(error_of(r), "未找到本机离线 OCR 脚本: " + script.string());
  EXPECT_TRUE(seen().is_null());
}

TEST_F(RegionOcr, InterpreterThatCannotStartIsReported) {
  auto c = context();
  // The script and image are intact, so the one thing that can fail is starting the process.
  c.python = v.root() / "no-such-python";
  auto r = sidecar::ocr_cropped_page_region(c, request());
  EXPECT_TRUE(error_of(r).starts_with("调用本机离线 OCR 失败: ")) << error_of(r);
}

TEST_F(RegionOcr, CommandTakesTheSettingsAndRefusesABadRequest) {
  state::VlmSettings settings;
  // Set to "off" to show that the region command still runs and passes auto as the engine.
  settings.local_ocr = "off";
  Commands commands(v.root(), v.db(), testsupport::ScriptedEngine::python(), settings);
  auto ok = commands.call("ocr_cropped_page_region",
                          {{"req", {{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0.1, 0.25, 0.5, 1}}}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["text"], "Invoice");
  const Json want = {script.string(), "--image", (v.root() / kImage).string(), "--crop",
                     "0.10000,0.25000,0.50000,1.00000", "--rotation", "0", "--direction", "ltr", "--engine", "auto"};
  EXPECT_EQ(seen()["argv"], want);

  // The successful call left its record behind; without removing it the final check would see that
  // old run.
  fs::remove(v.root() / "seen.json");
  // The bad requests are a rectangle of three numbers, a string as its fourth value, and a missing
  // page_id. Each must be refused before a process starts.
  for (const Json& req : {Json{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0.1, 0.2, 0.3}}},
                          Json{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0.1, 0.2, 0.3, "x"}}},
                          Json{{"case_id", "c1"}, {"norm_rect", {0.1, 0.2, 0.3, 0.4}}}}) {
    SCOPED_TRACE(req.dump());
    EXPECT_FALSE(commands.call("ocr_cropped_page_region", {{"req", req}}));
  }
  EXPECT_TRUE(seen().is_null());
}

}  // namespace
