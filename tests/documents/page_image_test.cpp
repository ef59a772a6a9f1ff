// Page images: paths resolved under the data root, data URLs, the
// read_page_image_data_url command, and the region OCR request record.
#include <fcntl.h>
#include <unistd.h>

#include "documents/documents_fixture.h"
#include "media/page_image.h"
#include "sidecar/region_ocr_request.h"
#include "util/crypto.h"

namespace {

using namespace doctest;
namespace fs = std::filesystem;

// The fixture builds a root with one real image and, beside it, an outside folder with one file.
// Its three links cover the ways a link can lead: to a file outside the root, to a folder outside
// it, and to a file that stays inside. A textual check of the path alone could not tell the three
// apart.
class ImageRoot : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path root = dir / "root";
  void SetUp() override {
    dir.write("root/img/p.png", "PNGDATA");
    dir.write("outside/secret.png", "OUT");
    fs::create_symlink(dir / "outside/secret.png", root / "img/link.png");
    fs::create_symlink(dir / "outside", root / "img/outdir");
    fs::create_symlink(root / "img/p.png", root / "img/inner.png");
  }
  // Folds the path and the error message into one string, so a table row needs a single expected
  // value for either outcome.
  std::string resolved(const std::string& rel) {
    auto r = media::resolve_vault_image_path(root, rel);
    return r ? r->string() : r.error();
  }
};

TEST_F(ImageRoot, PathsStayInsideTheDataRoot) {
  // The expected path starts from the canonical root because the resolver answers with links
  // resolved, and the temporary folder may itself be reached through a link.
  const std::string inside = (fs::canonical(root) / "img/p.png").string();
  struct Case { std::string rel, want; };
  const Case cases[] = {
      {"img/p.png", inside},
      {"img/../img/./p.png", inside},
      {"img/inner.png", inside},
      {"../root/img/p.png", inside},
      {"../outside/secret.png", "安全拦截：拒绝越界访问卷宗目录外文件"},
      {"img/link.png", "安全拦截：拒绝越界访问卷宗目录外文件"},
      {"img/outdir/secret.png", "安全拦截：拒绝越界访问卷宗目录外文件"},
      {"../outside/gone.png", "原件扫描图不存在: ../outside/gone.png"},
      {"img/none.png", "原件扫描图不存在: img/none.png"},
      {"/etc/hostname", "拒绝访问绝对路径图像"},
      {(root / "img/p.png").string(), "拒绝访问绝对路径图像"},
  };
  // A path may leave the root and come back, as ../root/img/p.png does, because the place it ends
  // at decides. A missing file outside the root gets the not-found message rather than the
  // refusal, and an absolute path is refused even when it points inside the root.
  for (const auto& c : cases) EXPECT_EQ(resolved(c.rel), c.want) << c.rel;
  // A root that does not exist has its own message, distinct from that of a missing image. Its
  // prefix alone is compared.
  auto gone = media::resolve_vault_image_path(dir / "no-root", "img/p.png");
  EXPECT_TRUE(error_of(gone).starts_with("无法定位卷宗根目录: ")) << error_of(gone);
}

TEST_F(ImageRoot, DataUrlsByExtension) {
  // Upper and mixed case names show that the extension is matched without regard to case. The gif,
  // tif and extensionless files do exist, so their errors come from the format check; an empty
  // extension is reported as a lone dot.
  for (const char* name : {"a.PNG", "b.jpg", "c.JPEG", "d.webp", "e.gif", "noext", "f.tif"})
    dir.write(std::string("root/img/") + name, "bytes");
  const std::string b64 = util::base64_encode("bytes");
  struct Case { std::string rel, want; };
  const Case cases[] = {
      {"img/a.PNG", "data:image/png;base64," + b64},
      {"img/b.jpg", "data:image/jpeg;base64," + b64},
      {"img/c.JPEG", "data:image/jpeg;base64," + b64},
      {"img/d.webp", "data:image/webp;base64," + b64},
      {"img/e.gif", "不支持的图像格式: .gif"},
      {"img/f.tif", "不支持的图像格式: .tif"},
      {"img/noext", "不支持的图像格式: ."},
      {"img/link.png", "安全拦截：拒绝越界访问卷宗目录外文件"},
  };
  for (const auto& c : cases) {
    // The link row shows that reading goes through the same boundary check as resolving, although
    // link.png has an accepted extension.
    auto r = media::read_image_as_data_url(root, c.rel);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.rel;
  }
}

// Page images had no size limit: a huge file was read whole into memory
// and then grown by a third as Base64.
TEST_F(ImageRoot, OversizedImageWasReadWhole) {
  const fs::path big = root / "img/big.png";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes almost no disk space. It
    // is one MiB past the limit, and the expected 257.0 MB therefore puts kMaxImageBytes at 256
    // MiB.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(media::kMaxImageBytes + (1 << 20))), 0);  // sparse
    ::close(fd);
  }
  EXPECT_EQ(error_of(media::read_image_as_data_url(root, "img/big.png")), "图像体积过大 (257.0 MB)");
}

TEST(ReadPageImageCommand, AnswersTheDataUrlOrTheMessage) {
  DocVault v;
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  v.tmp().write("root/out/vault/runs/c1/doc/pages/page_0001.png", png);
  Commands cmd(v.root(), v.db());
  // A successful answer is the JSON text of a string, hence the quotes around the data URL; the
  // refusal below is the bare message.
  EXPECT_EQ(text_of(cmd.call("read_page_image_data_url", {{"imageRelPath", "out/vault/runs/c1/doc/pages/page_0001.png"}})),
            "\"data:image/png;base64," + util::base64_encode(png) + "\"");
  EXPECT_EQ(text_of(cmd.call("read_page_image_data_url", {{"imageRelPath", "/etc/passwd"}})), "拒绝访问绝对路径图像");
  // A number in place of the path fails while the arguments are read, before a path is looked at.
  EXPECT_TRUE(error_of(cmd.call("read_page_image_data_url", {{"imageRelPath", 3}})).starts_with("invalid args"));
}

TEST(RegionOcrRequest, ObjectOrArrayOfThreeOrFour) {
  struct Case { Json in; std::string want; };
  // The reader takes named fields or a positional array of three or four. Unknown fields are
  // ignored, a missing or null rotation becomes 0, and the rectangle is checked for length and
  // number type but not for range, so -1 and 2 pass.
  const Case cases[] = {
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0.1, 0.25, 0.5, 1}}}, "c1|p1|0.1,0.25,0.5,1|0"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {-1, 2, 0, 0}}, {"rotation_deg", -90}, {"x", 1}},
       "c1|p1|-1,2,0,0|-90"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0, 1, 1}}, {"rotation_deg", nullptr}}, "c1|p1|0,0,1,1|0"},
      {Json::array({"c1", "p1", {0, 0, 1, 1}}), "c1|p1|0,0,1,1|0"},
      {Json::array({"c1", "p1", {0, 0, 1, 1}, 270}), "c1|p1|0,0,1,1|270"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0.1, 0.2, 0.3}}},
       "invalid length 3, expected an array of length 4 at field `norm_rect`"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0, 1, 1, 1}}},
       "invalid length 5, expected an array of length 4 at field `norm_rect`"},
      {{{"case_id", "c1"}, {"norm_rect", {0, 0, 1, 1}}}, "missing field `page_id`"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0, 1, "1"}}}, "invalid type"},
      {{{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0, 1, 1}}, {"rotation_deg", 1.5}}, "invalid type"},
      {Json::array({"c1", "p1", {0, 0, 1, 1}, 0, 1}), "invalid length 5"},
      {Json::array({"c1", "p1"}), "missing field `norm_rect`"},
  };
  for (const auto& c : cases) {
    auto r = util::read_json_value<sidecar::RegionOcrRequest>(c.in);
    std::string got;
    if (r) {
      std::ostringstream rect;
      // The default stream format drops trailing zeros, so 1.0 prints as 1 and 0.25 stays 0.25, as
      // the expected strings are written.
      for (std::size_t i = 0; i < 4; ++i) rect << (i ? "," : "") << r->norm_rect[i];
      got = r->case_id + "|" + r->page_id + "|" + rect.str() + "|" + std::to_string(r->rotation_deg);
    } else {
      got = r.error();
    }
    EXPECT_TRUE(got.starts_with(c.want)) << c.in.dump() << " -> " << got;
  }
}

}  // namespace
