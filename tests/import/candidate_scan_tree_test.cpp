// The candidate scan over one tree that holds every case the walk treats
// apart (links to files and folders, link loops, manifests, transcripts,
// archives, cloud placeholders, duplicates, the hashing budget), answered
// for several case states and compared whole with the recorded answers in
// fixtures/candidate_scan/tree_scans.json.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "db/files.h"
#include "import/batch_rig.h"
#include "util/crypto.h"

namespace {

using namespace importtest;

constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Kind { File, Dir, Link, Fifo, Sized, Sparse, Zip };

// Sized: a file of `size` bytes whose first byte is `data` and the rest a
// hole (allocated, so not a placeholder). Sparse: `size` bytes, no blocks.
// Zip: `data` lists members as "name=content;...".
struct Entry {
  Kind kind;
  std::string path;  // relative to the data root
  // The meaning depends on the kind: the content of a File, the target of a Link, the first byte
  // of a Sized file or the member list of a Zip. Dir, Fifo and Sparse do not read it.
  std::string data;
  std::uint64_t size = 0;
};

// toupper is undefined for negative values, hence the cast through unsigned char. It serves to
// write digests in the letter case that the program does not use itself.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The digest listed for exp.pdf is padded, in upper case and not that of exp.pdf itself: it
// belongs to "known content", which a/known_early.txt and m/other.pdf hold. The other entries have
// no digest, a number for a digest, and a number in place of the object; one of them also points
// out of the manifest's folder.
const std::string kManifest = R"({"exports": {"exp.pdf": {"sha256": " )" + upper(util::sha256_hex("known content")) +
                              R"( "}, "sub/deep.pdf": {}, "../z/late.pdf": {"sha256": 7}, "gone.pdf": 1}})";

// Must stay below kManifest, which is copied in while the list is built. Equal data under two
// paths is deliberate, as with h.docx and h_copy.txt, and changing one side alone changes the
// recorded answers. The literal with \xff is split before "dir" because a hex escape would take
// the d as a further digit.
const std::vector<Entry> kTree = {
    {Kind::File, "inbox/a/合同.pdf", "contract"},
    {Kind::File, "inbox/a/合同_转录.md", "t1"},
    {Kind::File, "inbox/a/b.pdf", "bbb"},
    {Kind::File, "inbox/a/b_VLM转录.md", "t2"},
    {Kind::File, "inbox/a/c.pdf", "ccc"},
    {Kind::Dir, "inbox/a/c_转录.md", ""},
    {Kind::File, "inbox/a/d.pdf", "ddd"},
    {Kind::Link, "inbox/a/d_转录.md", "b_VLM转录.md"},
    {Kind::File, "inbox/a/e.pdf", "eee"},
    {Kind::Link, "inbox/a/e_转录.md", "missing.md"},
    {Kind::File, "inbox/a/f.tar.pdf", "fff"},
    {Kind::File, "inbox/a/f.tar_转录.md", "t3"},
    {Kind::File, "inbox/a/g.PDF", "ggg"},
    {Kind::File, "inbox/a/h.docx", "same content"},
    {Kind::File, "inbox/a/known_early.txt", "known content"},
    {Kind::File, "inbox/a/README.md", "readme"},
    {Kind::File, "inbox/a/_Case_Index.md", "index"},
    {Kind::File, "inbox/a/归位报告_1.md", "report"},
    {Kind::File, "inbox/a/体检报告_x.txt", "report2"},
    {Kind::File, "inbox/a/notes.md", "notes"},
    {Kind::File, "inbox/a/.hidden.pdf", "hidden"},
    {Kind::File, "inbox/a/tool.exe", "exe"},
    {Kind::File, "inbox/a/noext", "noext"},
    {Kind::File, "inbox/a/empty.txt", ""},
    {Kind::File, "inbox/a/empty2.txt", ""},
    {Kind::Fifo, "inbox/a/pipe.pdf", ""},
    {Kind::File, "inbox/a/bad\xff.pdf", "bad name"},
    {Kind::File, "inbox/a/bad\xff" "dir/inner.pdf", "inner"},
    {Kind::Sized, "inbox/a/six.txt", "K", 600 * 1024},
    {Kind::File, "inbox/b 空格/ü.txt", "unicode"},
    {Kind::File, "inbox/b 空格/h_copy.txt", "same content"},
    {Kind::File, "inbox/bad_manifest/.tessorin-manifest.json", "{not json"},
    {Kind::File, "inbox/bad_manifest/x.pdf", "x in bad"},
    {Kind::File, "inbox/cloud/.云.pdf.icloud", "stub"},
    {Kind::File, "inbox/cloud/.Stub.PDF.ICLOUD", "stub2"},
    {Kind::File, "inbox/cloud/.arch.zip.icloud", "zipstub"},
    {Kind::Sparse, "inbox/cloud/sparse.pdf", "", 8192},
    {Kind::Sparse, "inbox/cloud/sparse.zip", "", 8192},
    {Kind::File, "inbox/cloud/real.pdf", "real"},
    {Kind::File, "inbox/cloud/.real.pdf.icloud", "realstub"},
    {Kind::File, "inbox/cloud/..x.icloud", "not a stub"},
    {Kind::Link, "inbox/links/to_a", "../a"},
    {Kind::Link, "inbox/links/zz_file.pdf", "../a/g.PDF"},
    {Kind::Link, "inbox/links/outside.txt", "../../outside/o.txt"},
    {Kind::Link, "inbox/links/dangling.pdf", "nowhere.pdf"},
    {Kind::Link, "inbox/links/loop", ".."},
    {Kind::Link, "inbox/links/to_m_sub", "../m/sub"},
    {Kind::Link, "inbox/links/to_work", "../work"},
    {Kind::Link, "inbox/links/t_link.pdf", "../../outside/t.pdf"},
    {Kind::File, "inbox/links/t_link_转录.md", "t"},
    {Kind::File, "outside/o.txt", "outside"},
    {Kind::File, "outside/t.pdf", "beside a transcript through a link"},
    {Kind::File, "inbox/m/.tessorin-manifest.json", kManifest},
    {Kind::File, "inbox/m/exp.pdf", "exported"},
    {Kind::File, "inbox/m/sub/deep.pdf", "deep"},
    {Kind::File, "inbox/m/other.pdf", "known content"},
    {Kind::File, "inbox/m/x.pdf", "x in m"},
    {Kind::Link, "inbox/m2/.tessorin-manifest.json", "../m/.tessorin-manifest.json"},
    {Kind::File, "inbox/m2/exp.pdf", "exported m2"},
    {Kind::File, "inbox/m2/keep.pdf", "keep m2"},
    {Kind::File, "inbox/work/w.pdf", "w"},
    {Kind::File, "inbox/_pages/p.png", "p"},
    {Kind::File, "inbox/__pycache__/c.txt", "c"},
    {Kind::File, "inbox/泰索林交付/d.pdf", "d"},
    {Kind::File, "inbox/_分类工作/e.pdf", "e"},
    {Kind::File, "inbox/97_归档/05_out/z.pdf", "z"},
    {Kind::File, "inbox/97_归档/06_in/k.pdf", "k97"},
    {Kind::File, "inbox/05_top/t.pdf", "t05"},
    {Kind::File, "inbox/sub/work/w2.pdf", "w2"},
    {Kind::Zip, "inbox/zips/bundle.zip", "docs/合同.txt=合同正文;docs/tool.exe=x;docs/c_copy.txt=ccc;docs/new.txt=zip new"},
    {Kind::Zip, "inbox/zips/UPPER.ZIP", "u.pdf=upper"},
    {Kind::File, "inbox/zips/broken.zip", "not a zip"},
    {Kind::Zip, "inbox/zips/nested.zip", "in/README.md=readme in zip;in/x_转录.md=t"},
    {Kind::File, "inbox/z/late.pdf", "late"},
    {Kind::Sized, "inbox/z/p1.txt", "P", 600 * 1024},
    {Kind::Sized, "inbox/z/p2.txt", "P", 600 * 1024},
    {Kind::Sized, "inbox/z/p3.txt", "Q", 600 * 1024},
    {Kind::Sized, "inbox/z/p4.txt", "S", 700 * 1024},
    {Kind::Sized, "inbox/z/k_again.txt", "K", 600 * 1024},
    {Kind::File, "inbox/z/small.txt", "small"},
    {Kind::Sized, "inbox/z/big1.txt", "B", 4 * kMiB + 1},
    {Kind::Sized, "inbox/z/big2.txt", "B", 4 * kMiB + 1},
    {Kind::Sized, "inbox/z/big3.txt", "C", 4 * kMiB + 1},
};

// The stream is a temporary that closes at the end of its statement, so the first byte is written
// before the file grows. That byte takes up a block on disk, which sets the file apart from a
// Sparse one; the rest reads as zeros.
void make_sized(const fs::path& p, const std::string& first, std::uint64_t size) {
  std::ofstream(p, std::ios::binary) << first;
  fs::resize_file(p, size);
}

// For "a.txt=x;b.txt=y=z" this gives (a.txt, x) and (b.txt, y=z): only the first equals sign
// divides, so content may hold more of them. A semicolon can stand in neither part, and each
// member needs its equals sign.
std::vector<std::pair<std::string, std::string>> members(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(list);
  for (std::string m; std::getline(in, m, ';');) {
    const auto eq = m.find('=');
    out.emplace_back(m.substr(0, eq), m.substr(eq + 1));
  }
  return out;
}

// The ASSERT in the switch returns from the function it stands in, so this must remain a void
// function.
void build_tree(const fs::path& root) {
  for (const auto& e : kTree) {
    const fs::path p = root / e.path;
    // Most folders have no entry of their own and come into being here, as parents of the files in
    // them.
    fs::create_directories(p.parent_path());
    switch (e.kind) {
      case Kind::File: std::ofstream(p, std::ios::binary) << e.data; break;
      case Kind::Dir: fs::create_directories(p); break;
      // The target is stored as written and read from the link's own folder: "../a" in inbox/links
      // means inbox/a. It need not exist, so links may come before their targets or dangle.
      case Kind::Link: fs::create_symlink(e.data, p); break;
      // Nothing ever writes to the pipe, so a scan that opened it for plain reading would wait
      // forever.
      case Kind::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); break;
      case Kind::Sized: make_sized(p, e.data, e.size); break;
      // Closed while still empty and only then resized, so that no data block is taken and the
      // whole size is a hole.
      case Kind::Sparse: std::ofstream(p).close(); fs::resize_file(p, e.size); break;
      case Kind::Zip: make_zip(p, members(e.data)); break;
    }
  }
  // "l_big" (walked between "links" and "m") uses up most of the hashing
  // budget: files met after it that are larger than what is left are not
  // hashed during the walk.
  fs::create_directories(root / "inbox/l_big");
  // Sixteen files of 4 MiB make 64 MiB. Their first bytes run from a to p, so no two are equal,
  // and the numbers 10 to 25 keep the names in the same order as text and as numbers.
  for (int i = 0; i < 16; ++i) make_sized(root / "inbox/l_big" / ("f" + std::to_string(10 + i) + ".txt"),
                                        std::string(1, static_cast<char>('a' + i)), 4 * kMiB);
  // Another 8 times 512 KiB, 4 MiB in all, with the same content in each file; the names sort
  // after the f files.
  for (int i = 0; i < 8; ++i) make_sized(root / "inbox/l_big" / ("g" + std::to_string(i) + ".txt"), "G", 512 * 1024);
}

class ScanTree : public ::testing::Test {
 protected:
  // Runs once the members exist, so root is already resolved when the tree is built below it.
  void SetUp() override { build_tree(root); }

  util::Json scan(const std::vector<std::string>& paths, const std::optional<std::string>& case_id) {
    util::Json args = {{"paths", paths}};
    if (case_id) args["caseId"] = *case_id;
    auto r = rig.call("scan_import_paths", args);
    EXPECT_TRUE(r) << r.error();
    return r ? normalised(util::Json(*r)) : util::Json::array();
  }

  // Paths relative to the data root and without the archive digest of a
  // staging folder (archives carry their time of writing); a metadata
  // fingerprint named by the path it was taken from.
  util::Json normalised(util::Json list) {
    // The closing slash keeps a folder whose name merely begins like the root from being cut.
    const std::string prefix = root.string() + "/";
    // Turns ".../zip_staging/_manual/bundle_0123abcd/docs" into
    // ".../zip_staging/_manual/bundle_<digest>/docs". The case folder and the archive's name stay,
    // so a change in either still shows.
    static const std::regex staged("(/zip_staging/[^/]+/[^/]+)_[0-9a-f]{8}/");
    for (auto& c : list) {
      std::string sha = c["sha256"];
      // Has to come before the paths are rewritten below, since the fingerprint is computed again
      // from the real path.
      if (sha.starts_with("meta_")) {
        const bool of_stub = c["cloud_stub_path"].is_string() &&
                             sha == db::meta_fingerprint_for_path(c["cloud_stub_path"].get<std::string>());
        const bool of_path = sha == db::meta_fingerprint_for_path(c["path"].get<std::string>());
        // The stub is asked first and wins if both fit. A fingerprint that fits neither path gets
        // a text of its own, so it shows up in the comparison.
        c["sha256"] = of_stub ? "meta of stub" : of_path ? "meta of path" : "meta of neither";
      }
      // cloud_stub_path is null for files that are no stubs, hence the test for a string. Paths
      // outside the root are left as they are.
      for (const char* key : {"path", "cloud_stub_path"})
        if (c[key].is_string() && c[key].get<std::string>().starts_with(prefix))
          c[key] = std::regex_replace("<root>/" + c[key].get<std::string>().substr(prefix.size()), staged,
                                      "$1_<digest>/");
    }
    return list;
  }

  // An empty rel gives the inbox itself with a trailing slash, because joining an empty path adds
  // a separator.
  std::string in(const std::string& rel) const { return (root / "inbox" / rel).string(); }

  BatchRig rig;
  // Canonical, so that the prefix cut off in normalised also fits paths the program has resolved.
  // It is read from rig and must stay declared after it.
  fs::path root = fs::canonical(rig.e.root());
};

TEST_F(ScanTree, AnswersStayAsRecordedForEveryCaseState) {
  auto& e = rig.e;
  // Builds in memory the same bytes that make_sized leaves on disk, one character followed by
  // zeros. big('S', 700 * 1024) is thus the digest of z/p4.txt.
  const auto big = [](char c, std::uint64_t size) {
    std::string s(size, '\0');
    s[0] = c;
    return util::sha256_hex(s);
  };
  e.exec("INSERT INTO cases (id, name) VALUES ('held', 'Held'), ('incomplete', 'Incomplete'), "
         "('content', 'Content ignores')");
  // 716800 is 700 times 1024, the size of z/p4.txt. The row of the case incomplete has size 0,
  // which tells nothing about the file's real size, and a digest that fits no file in the tree.
  e.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES "
         "('r1', 'held', 'notes.md', 'inbox/a/notes.md', '" + util::sha256_hex("notes") + "', 5), "
         "('r2', 'held', 'p.txt', 'x/p.txt', '" + big('S', 700 * 1024) + "', 716800), "
         "('r3', 'incomplete', 'x', 'x', '" + std::string(64, 'f') + "', 0)");
  // The hashes of the case held are made up, so only its paths can match; the third reaches
  // z/small.txt by way of links/.. and has to be resolved first. The case content is the reverse:
  // an empty path and the digest of g.PDF in upper case.
  e.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES "
         "('held', 'meta_x', 'real.pdf', '" + in("cloud/real.pdf") + "'), "
         "('held', 'meta_y', '云.pdf', '" + in("cloud/.云.pdf.icloud") + "'), "
         "('held', 'meta_z', 'small.txt', '" + in("links/../z/small.txt") + "'), "
         "('content', '" + upper(util::sha256_hex("ggg")) + "', 'g.PDF', '')");
  // A fatal check inside a helper ends only that helper, so the test has to ask before it goes on.
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> whole = {in("")};
  // Mixes files picked beside their own folder, one folder reached directly and through a link,
  // the same archive twice, a blank path, a missing file, a stub and a folder the walk leaves out.
  const std::vector<std::string> direct = {
      in("a/README.md"),  in("a/合同.pdf"),       in("m/exp.pdf"),        in("m/other.pdf"),
      in("links/to_a"),   in("a/"),               "  ",                   in("nope.pdf"),
      in("cloud/.云.pdf.icloud"), in("zips/bundle.zip"), in("zips/bundle.zip"), in("work"),
      in("links/outside.txt"),    in("cloud/sparse.zip"), in("z/p1.txt"),  in("z/p2.txt")};
  util::Json got = util::Json::object();
  got["no case"] = scan(whole, std::nullopt);
  got["held"] = scan(whole, "held");
  got["sizes incomplete"] = scan(whole, "incomplete");
  got["content ignores"] = scan(whole, "content");
  got["picked directly"] = scan(direct, "c1");
  // Differs from the scan before it in two ways, the order of the picks and the lack of a case.
  got["picked in reverse"] = scan(std::vector<std::string>(direct.rbegin(), direct.rend()), std::nullopt);

  const auto want = util::parse_json_strict(testsupport::read_file(fixture("candidate_scan/tree_scans.json")));
  ASSERT_TRUE(want);
  for (auto it = got.begin(); it != got.end(); ++it) {
    // Fatal, because reading a missing key from a constant Json is undefined.
    ASSERT_TRUE(want->contains(it.key())) << it.key();
    // Compares the printed text, so the order of candidates and of their keys counts as well as
    // the values. Indentation puts each value on its own line, which makes a difference easy to
    // find.
    EXPECT_EQ((*want)[it.key()].dump(1), it->dump(1)) << it.key();
  }
}

}  // namespace
