/*
 * Builds bookmark trees in memory, saves them as XML, reads XML back, and compares the results as
 * text. One helper flattens a tree into a single line, so a whole structure can be checked with
 * one string comparison, and another builds the sample tree that several tests share. Input that
 * must be refused is expected to give a null pointer, never a partial tree. The size limit is
 * static state of the bookmark class, so the test that changes it has to put it back.
 */
#include "client/browser/BrowserBookmark.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/process/ChildProcess.h"

namespace quorvex {
namespace {

// A tree in one line: folder(title)[children] and entry(title,url,visit,fromServer).
std::string Dump(const SmartPointer<BrowserBookmark>& node) {
  // A refused parse becomes plain text here, so it shows up as a string mismatch instead of a null
  // dereference.
  if (!node) return "null";
  if (node->GetType() == BrowserBookmark::kEntry) {
    return "entry(" + node->GetTitle() + "," + node->GetUrl() + "," + std::to_string(node->GetVisit()) + "," +
           (node->IsFromServer() ? "1" : "0") + ")";
  }
  std::string text = "folder(" + node->GetTitle() + ")[";
  // The parentheses matter: the comma is chosen first, then the child's dump is appended. Two
  // children a and b give "[a,b]", and an empty folder gives "[]".
  for (unsigned long i = 0; i < node->GetEntryCount(); ++i) text += (i ? "," : "") + Dump(node->GetEntryAtIndex(i));
  return text + "]";
}

// Builds a new tree on each call, so a test may change its copy. The root holds three children in
// order: an entry that needs escaping, an empty folder, and a folder with one non-ASCII entry.
// Other tests rely on that count and order.
SmartPointer<BrowserBookmark> SampleTree() {
  SmartPointer<BrowserBookmark> root = BrowserBookmark::CreateFolder("Root");
  root->AddEntry(BrowserBookmark::CreateEntry("A & B <\"c\">", "http://x.test/?a=1&b=2", 3, true));
  root->AddEntry(BrowserBookmark::CreateFolder("Empty"));
  SmartPointer<BrowserBookmark> sub = BrowserBookmark::CreateFolder("Sub");
  sub->AddEntry(BrowserBookmark::CreateEntry("n\xC3\xA4me", "http://y.test/", 0, false));
  root->AddEntry(sub);
  return root;
}

// The saved form, written out by hand: a declaration with the encoding
// name as given, one element per line indented by two spaces, attributes
// in their order, escaped; an empty folder closes itself.
TEST(BrowserBookmarkTest, SavesTheDocumentForm) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<folder title=\"Root\">\n"
      "  <entry title=\"A &amp; B &lt;&quot;c&quot;&gt;\" url=\"http://x.test/?a=1&amp;b=2\" visit=\"3\" "
      "fromServer=\"1\"/>\n"
      "  <folder title=\"Empty\"/>\n"
      "  <folder title=\"Sub\">\n"
      "    <entry title=\"n\xC3\xA4me\" url=\"http://y.test/\" visit=\"0\" fromServer=\"0\"/>\n"
      "  </folder>\n"
      "</folder>\n";
  EXPECT_EQ(SampleTree()->SaveToXML(), expected);
  // An entry can be the document's root too, and a negative visit keeps its sign.
  EXPECT_EQ(BrowserBookmark::CreateEntry("t", "u", -7, false)->SaveToXML(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry title=\"t\" url=\"u\" visit=\"-7\" fromServer=\"0\"/>\n");
}

// Another XML reader sees the same values in the saved text, and the text
// reads back into the same tree.
TEST(BrowserBookmarkTest, SavedTextReadsBackHereAndInXmllint) {
  const std::string xml = SampleTree()->SaveToXML();
  EXPECT_EQ(Dump(BrowserBookmark::CreateFromXML(xml)), Dump(SampleTree()));
  struct Query {
    const char* xpath;
    const char* value;
  } queries[] = {
      {"string(/folder/entry[1]/@title)", "A & B <\"c\">"},
      {"string(/folder/entry[1]/@url)", "http://x.test/?a=1&b=2"},
      {"string(/folder/folder[2]/entry/@title)", "n\xC3\xA4me"},
      {"count(/folder/*)", "3"},
  };
  // XPath positions start at 1 and count only elements of the named kind, so folder[2] is "Sub"
  // although it is the root's third child. xmllint ends its output with a newline, hence the one
  // added to the expected value.
  for (const Query& q : queries) {
    SCOPED_TRACE(q.xpath);
    std::string output;
    ASSERT_TRUE(testing_support::RunProgram({"/usr/bin/xmllint", "--xpath", q.xpath, "-"}, xml, output));
    EXPECT_EQ(output, std::string(q.value) + "\n");
  }
}

TEST(BrowserBookmarkTest, ReadsTrees) {
  struct Case {
    const char* name;
    std::string xml;
    std::string tree;
  } cases[] = {
      {"a root entry", "<entry title=\"t\" url=\"u\" visit=\"5\" fromServer=\"1\"/>", "entry(t,u,5,1)"},
      {"absent attributes", "<folder><entry/></folder>", "folder()[entry(,,0,0)]"},
      {"numbers read as atoi does", "<entry visit=\" 12ab\" fromServer=\"2\"/>", "entry(,,12,1)"},
      {"malformed numbers", "<entry visit=\"x\" fromServer=\"-\"/>", "entry(,,0,0)"},
      {"a signed visit", "<entry visit=\"-3\" fromServer=\"0\"/>", "entry(,,-3,0)"},
      {"comments, text and other elements skipped with their subtrees",
       "<folder title=\"f\"><!-- c -->text<other><entry title=\"hidden\"/></other></folder>", "folder(f)[]"},
      {"an entry's children ignored", "<folder><entry title=\"e\"><entry title=\"inner\"/></entry></folder>",
       "folder()[entry(e,,0,0)]"},
      {"order kept", "<folder><entry title=\"1\"/><folder title=\"2\"><entry title=\"3\"/></folder><entry title=\"4\"/></folder>",
       "folder()[entry(1,,0,0),folder(2)[entry(3,,0,0)],entry(4,,0,0)]"},
      {"entities resolved", "<folder title=\"a&lt;b&amp;&#x41;\"/>", "folder(a<b&A)[]"},
      {"names are case-sensitive", "<Folder title=\"f\"/>", "null"},
      {"another root", "<bookmarks><folder/></bookmarks>", "null"},
      {"not XML", "<folder title=\"f\">", "null"},
      {"a document type declaration",
       "<!DOCTYPE folder [<!ENTITY x \"expanded\">]><folder title=\"&x;\"/>", "null"},
      {"an external entity",
       "<!DOCTYPE folder SYSTEM \"file:///etc/passwd\"><folder title=\"f\"/>", "null"},
      {"empty", "", "null"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every row shares the same assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(BrowserBookmark::CreateFromXML(c.xml)), c.tree);
  }
}

// Nesting from the server is bounded by the parser, not by the stack.
TEST(BrowserBookmarkTest, DeepNestingIsRefusedNotOverflowed) {
  // nested(2) gives "<folder><folder></folder></folder>".
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<folder>";
    for (int i = 0; i < depth; ++i) xml += "</folder>";
    return xml;
  };
  SmartPointer<BrowserBookmark> shallow = BrowserBookmark::CreateFromXML(nested(200));
  // Must stop the test on null, because the loop below dereferences the pointer.
  ASSERT_TRUE(shallow);
  // Starts at 1 to count the root; 199 steps down then reach the innermost folder, which has no
  // entries and ends the loop.
  int depth = 1;
  for (SmartPointer<BrowserBookmark> node = shallow; node->GetEntryCount() == 1; node = node->GetEntryAtIndex(0)) ++depth;
  EXPECT_EQ(depth, 200);
  EXPECT_FALSE(BrowserBookmark::CreateFromXML(nested(100000)));
}

TEST(BrowserBookmarkTest, TextOverTheLimitIsRefused) {
  const std::string xml = "<folder title=\"" + std::string(1000, 'a') + "\"/>";
  // The limit is inclusive: the text is 15 + 1000 + 3 = 1018 bytes, accepted at 1018 and refused
  // at 1017.
  BrowserBookmark::SetMaxXmlBytes(xml.size());
  EXPECT_TRUE(BrowserBookmark::CreateFromXML(xml));
  BrowserBookmark::SetMaxXmlBytes(xml.size() - 1);
  EXPECT_FALSE(BrowserBookmark::CreateFromXML(xml));
  // Without this, later tests in the same process would parse under the tiny limit. The checks
  // above are EXPECTs, so a failure still reaches this line.
  BrowserBookmark::SetMaxXmlBytes(BrowserBookmark::kDefaultMaxXmlBytes);
}

TEST(BrowserBookmarkTest, EntryIndexPastTheEndIsNull) {
  SmartPointer<BrowserBookmark> root = SampleTree();
  EXPECT_TRUE(root->GetEntryAtIndex(2));
  EXPECT_FALSE(root->GetEntryAtIndex(3));
  // The largest index catches a bounds check that adds one and wraps to zero.
  EXPECT_FALSE(root->GetEntryAtIndex(~0UL));
}

}  // namespace
}  // namespace quorvex
