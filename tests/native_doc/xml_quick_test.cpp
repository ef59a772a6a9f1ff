// The quick XML reader against expat: on what it accepts it must give the
// same events, and it must refuse everything expat refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_doc/xml_quick.h"
#include "native_doc/xml_stream.h"

namespace {

using native_doc::XmlAttrs;

// Events as lines; adjacent texts joined, since either reader may split text.
class Recorder : public native_doc::XmlHandler {
 public:
  std::vector<std::string> events;
  void start(std::string_view name, XmlAttrs a) override {
    std::string e = "S " + std::string(name);
    // The attributes are a flat array of name and value pointers in turn, ended by a null name,
    // hence the step of two.
    for (const char** p = a.list; *p; p += 2) e += std::string(" ") + p[0] + "=[" + p[1] + "]";
    events.push_back(e);
  }
  void end(std::string_view name) override { events.push_back("E " + std::string(name)); }
  void text(std::string_view s) override {
    // Element events start with "S " or "E ", so the "T " prefix is enough to tell that the last
    // event was text. Texts "1" and "2" in a row become "T 12".
    if (!events.empty() && events.back().starts_with("T ")) events.back().append(s);
    else events.push_back("T " + std::string(s));
  }
};

struct Outcome {
  bool ok;
  std::vector<std::string> events;
};

Outcome with_expat(const std::string& doc) {
  Recorder r;
  bool ok = native_doc::parse_xml(doc, r).has_value();
  return {ok, r.events};
}

// Feeds the document in pieces of the given number of bytes, then an empty last piece that tells
// the reader the input is over. An unclosed "<a>" can only be refused at that point, and an empty
// document gets no other call. Feeding stops at the first refusal.
Outcome with_quick(const std::string& doc, std::size_t piece) {
  Recorder r;
  native_doc::QuickXmlReader q(r);
  bool ok = true;
  for (std::size_t i = 0; ok && i < doc.size(); i += piece) ok = q.feed(std::string_view(doc).substr(i, piece), false);
  ok = ok && q.feed({}, true);
  return {ok, r.events};
}

// Size 1 splits every tag, reference and multi-byte character; 1 << 20 hands over each document
// whole.
const std::size_t kPieces[] = {1, 2, 7, 64, 1 << 20};

TEST(QuickXml, AcceptedDocumentsGiveExpatsEvents) {
  const std::string docs[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>12</v></c><c r=\"B1\"/></row></sheetData></worksheet>",
      "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><a/>",
      "<a x=\"1 &amp; &lt;2&gt; &quot;q&quot; &apos;\">t &#65;&#x42; &#x4E2D; 中文 a]b &#13;</a>",
      "<a x=\"l1\r\nl2\tt\nz\r\" y='s\"q' z=\"&#9;&#10;\"/>",
      "<a>1\r\n2\r3\n\t4</a>",
      "<x:ws xmlns:x=\"u\"><x:c x:r=\"A1\">v</x:c></x:ws>",
      "<a  x = \"1\"\n y='2' ></a  >\n\n",
      "<a>😀 é \xEF\xBF\xBD</a>",
  };
  for (const auto& doc : docs) {
    // Expat's events are the reference, so line-end and attribute whitespace rules are not spelled
    // out by hand. The assertion guards against a sample that expat itself refuses, which would
    // make the comparison worthless.
    Outcome want = with_expat(doc);
    ASSERT_TRUE(want.ok) << doc;
    for (std::size_t piece : kPieces) {
      Outcome got = with_quick(doc, piece);
      EXPECT_TRUE(got.ok) << doc << " in pieces of " << piece;
      EXPECT_EQ(got.events, want.events) << doc << " in pieces of " << piece;
    }
  }
}

TEST(QuickXml, RefusesWhatExpatRefusesAndWhatItDoesNotKnow) {
  const std::string docs[] = {
      // Faults of form.
      "", "   ", "<a>", "<a></b>", "<a><b></a></b>", "<a x=\"1\" x=\"2\"/>", "<a x=1/>", "<a x=\"1\"y=\"2\"/>",
      "<a>&foo;</a>", "<a>&amp</a>", "<a>&#0;</a>", "<a>&#xD800;</a>", "<a>&#x110000;</a>", "<a>\x01</a>",
      "<a>]]></a>", "<a>\xC3(</a>", "<a>\xEF\xBF\xBF</a>", "<a>\xC0\xAF</a>", "<a x=\"<\"/>", "<a/><b/>",
      "x<a/>", "<a/>x", "<1a/>", "<a></a>junk", "<a x=\"1/>", "</a>", "<a/ >", " <?xml version=\"1.0\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" bogus=\"1\"?><a/>",
      // Well formed, but left to expat.
      "<a><!-- c --></a>", "<a><![CDATA[x]]></a>", "<a><?pi x?></a>", "<!DOCTYPE a><a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "<é/>", "\xFF\xFE<\0a\0/\0>\0",
  };
  for (const auto& doc : docs) {
    // Only the verdict counts here, and it must not depend on where the pieces are cut.
    for (std::size_t piece : kPieces) EXPECT_FALSE(with_quick(doc, piece).ok) << doc << " in pieces of " << piece;
  }
}

TEST(QuickXml, RefusesOverlongTokensAndDeepNesting) {
  // Expat accepts both documents, so the refusals come from the quick reader's own limits. The
  // test shows that these lie below 1,500 levels and 3 MiB of text, not where exactly. The text
  // arrives in 64 KiB pieces, so the limit has to hold across calls of feed.
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "<a>";
  for (int i = 0; i < 1500; ++i) deep += "</a>";
  EXPECT_TRUE(with_expat(deep).ok);
  EXPECT_FALSE(with_quick(deep, 1 << 20).ok);
  std::string long_text = "<a>" + std::string(3 << 20, 'x') + "</a>";
  EXPECT_TRUE(with_expat(long_text).ok);
  EXPECT_FALSE(with_quick(long_text, 1 << 16).ok);
}

}  // namespace
