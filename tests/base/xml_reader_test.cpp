/*
 * Tests the XML reader mainly by comparing it with expat on the same bytes. parseWithExpat records
 * the verdict, the root and its direct children; requiredRefusal adds the cases where the reader
 * must be stricter; expectAgreesWithExpat then checks the reader against both. That comparison
 * runs over a table of small documents and over a shared conformance corpus. Separate tests with
 * written-out expectations cover what expat reports differently or not at all: kept white space,
 * exact inner bytes, skipped document types, newer name characters, error positions and very deep
 * nesting.
 */
#include "base/xml_reader.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pw::xml {
namespace {

// ---- expat, the trusted parser the reader is compared with ----

struct ExpatElement {
  std::string name;  // as expat reports it (with namespaces: "uri\x01local")
  std::vector<std::pair<std::string, std::string>> attrs;
  // Byte offsets into the document: innerStart is just past the start tag, innerEnd at the < of
  // the end tag. For an empty-element tag expat reports the end event at the end of the tag, so in
  // <a/> both are 4 and the range is empty.
  size_t innerStart = 0;
  size_t innerEnd = 0;
};

struct ExpatResult {
  bool accepted = false;
  std::string error;
  bool declared = false;  // an XML declaration was seen
  // Stay empty when there is no declaration or when it leaves the item out, so absence can be told
  // from a wrong value.
  std::optional<std::string> version, encoding;
  std::optional<ExpatElement> root;
  // Direct children of the root only; deeper elements show up just as bytes inside a child's inner
  // range.
  std::vector<ExpatElement> children;
};

// This character cannot occur in an XML 1.0 document, so a joined name splits in just one way.
constexpr char kNsSeparator = '\x01';

// Parses `doc` with expat. With `stopAtRootEnd` the parse ends at the root's
// end tag, as the reader's does; otherwise the whole input is judged.
ExpatResult parseWithExpat(std::string_view doc, bool stopAtRootEnd, bool namespaces = false) {
  // The handlers are lambdas without captures, since expat takes plain function pointers. All they
  // need travels through the user data pointer, so this object must outlive the XML_Parse call.
  struct State {
    XML_Parser parser = nullptr;
    bool stopAtRootEnd = false;
    int depth = 0;
    bool rootEnded = false;
    ExpatResult result;
  };
  // The deleter frees the parser on return. With namespaces on, expat reports names as URI,
  // separator and local part, and it drops xmlns attributes from the list.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      namespaces ? XML_ParserCreateNS(nullptr, kNsSeparator) : XML_ParserCreate(nullptr), XML_ParserFree);
  State state;
  state.parser = parser.get();
  state.stopAtRootEnd = stopAtRootEnd;
  XML_SetUserData(parser.get(), &state);
  XML_SetXmlDeclHandler(parser.get(), [](void* data, const XML_Char* version, const XML_Char* encoding, int) {
    auto& s = *static_cast<State*>(data);
    s.result.declared = true;
    if (version) s.result.version = version;
    if (encoding) s.result.encoding = encoding;
  });
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto& s = *static_cast<State*>(data);
        // depth is the number of elements already open: 0 for the root, 1 for its children. In
        // <r><a><b/></a></r>, r and a are recorded and b, at depth 2, is only counted.
        if (s.depth <= 1) {
          ExpatElement el{name, {}, 0, 0};
          // expat passes a flat array of alternating names and values that ends with a null
          // pointer.
          for (const XML_Char** a = attrs; *a; a += 2) el.attrs.emplace_back(a[0], a[1]);
          // The current event is the start tag, so its index plus its length is the first byte of
          // the content.
          el.innerStart = static_cast<size_t>(XML_GetCurrentByteIndex(s.parser) + XML_GetCurrentByteCount(s.parser));
          if (s.depth == 0) {
            s.result.root = std::move(el);
          } else {
            s.result.children.push_back(std::move(el));
          }
        }
        ++s.depth;
      },
      [](void* data, const XML_Char*) {
        auto& s = *static_cast<State*>(data);
        // Decrementing first gives the depth that the matching start handler saw, so 1 means a
        // child has ended and 0 the root.
        --s.depth;
        size_t end = static_cast<size_t>(XML_GetCurrentByteIndex(s.parser));
        // The child that ends is the last one pushed, because siblings cannot overlap and deeper
        // elements were not stored.
        if (s.depth == 1) s.result.children.back().innerEnd = end;
        if (s.depth == 0) {
          s.result.root->innerEnd = end;
          s.rootEnded = true;
          // XML_FALSE makes the stop final rather than resumable, and XML_Parse then fails with
          // XML_ERROR_ABORTED. Bytes after the root thus have no influence on the verdict.
          if (s.stopAtRootEnd) XML_StopParser(s.parser, XML_FALSE);
        }
      });
  // The whole document goes in as one final buffer, so input that breaks off early is an error and
  // not a wait for more.
  bool ok = XML_Parse(parser.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_Error code = XML_GetErrorCode(parser.get());
  // A deliberate stop looks like a failure to expat. It counts as acceptance only when the root's
  // end was reached, which keeps real errors before that point as refusals.
  state.result.accepted = ok || (state.rootEnded && code == XML_ERROR_ABORTED);
  if (!state.result.accepted) state.result.error = XML_ErrorString(code);
  return state.result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must
    // pass through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The verdict the reader must give: expat's, read up to the root's end,
// except where the required behaviour is stricter than expat. Returns the
// reason when it is.
std::optional<std::string> requiredRefusal(std::string_view doc, const ExpatResult& expat) {
  // These are the UTF-16 byte-order marks. They are tested on the raw bytes because expat would
  // decode such input and accept it, with or without a declaration.
  if (doc.starts_with("\xFE\xFF") || doc.starts_with("\xFF\xFE")) {
    return "UTF-16 input: only UTF-8 is read, expat decodes UTF-16";
  }
  if (doc.starts_with("\xEF\xBB\xBF")) return "byte-order mark: the reader's caller strips it, expat skips it";
  // Case is ignored, so utf-8 and UtF-8 pass, while UTF8 without the hyphen is a different name
  // and is refused.
  if (expat.encoding && !equalsIgnoreCase(*expat.encoding, "UTF-8")) {
    return "declared encoding " + *expat.encoding + ": only UTF-8 is read, expat decodes some others";
  }
  if (expat.version && *expat.version != "1.0") return "version " + *expat.version + ": expat accepts any 1.x";
  return std::nullopt;
}

// Builds a reader name in the form expat uses for the chosen mode. Without namespaces it is the
// name as written. With them, a name in urn:p with local part b becomes urn:p, the separator and
// b, and a name in no namespace is the local part alone.
std::string qualifiedOrExpanded(const Name& n, bool namespaces) {
  if (!namespaces) return n.qualified();
  return n.space.empty() ? n.local : n.space + kNsSeparator + n.local;
}

// The reader's value as expat reports it: literal tabs and line breaks of the
// document become spaces. A document without literal ones in its attribute
// values is compared as it is, so references (&#9; &#10;) are checked exactly.
std::string spaceFolded(std::string value, std::string_view doc) {
  // The search covers the whole document, not just its attribute values, so a line break between
  // two tags also turns folding on. A row meant to check &#9; or &#10; exactly must therefore
  // contain no literal tab or line break anywhere.
  bool literal = doc.find('\t') != std::string_view::npos || doc.find('\n') != std::string_view::npos ||
                 doc.find('\r') != std::string_view::npos;
  if (!literal) return value;
  for (char& c : value) {
    // A carriage return is left alone: the reader already turns literal ones into line feeds, so
    // one found here came from a reference such as &#13;, which expat keeps too. A literal a, CR
    // LF, b arrives as a, LF, b and leaves with one space, as in expat.
    if (c == '\t' || c == '\n') c = ' ';
  }
  return value;
}

// Checks the reader against expat on one document: the verdict, and for an
// accepted document the names, attributes and inner bytes of the root and
// its children.
void expectAgreesWithExpat(std::string_view doc, const std::string& label) {
  SCOPED_TRACE(label);
  ExpatResult expat = parseWithExpat(doc, true);
  std::optional<std::string> refusal = requiredRefusal(doc, expat);
  // A refusal can only turn expat's acceptance into a rejection. Where expat itself rejects, the
  // reader must reject as well.
  bool wantAccept = expat.accepted && !refusal;
  auto [got, err] = read(doc);
  // The fatal form matters: with a wrong verdict, the code below would compare elements that one
  // side does not have.
  ASSERT_EQ(!err, wantAccept) << "reader: " << err.text() << "; expat: " << (expat.accepted ? "accepts" : expat.error)
                              << "; " << refusal.value_or("");
  if (err) {
    // When both sides refuse, the kind of error still counts: it must be a SyntaxError, not just
    // some failure.
    EXPECT_NE(err.as<SyntaxError>(), nullptr) << err.text();
    return;
  }
  auto compare = [&](const Element& el, const ExpatElement& want) {
    EXPECT_EQ(el.name.qualified(), want.name);
    // Fatal because the loop indexes both lists by the same i. It leaves only this lambda, so the
    // remaining elements are still compared.
    ASSERT_EQ(el.attrs.size(), want.attrs.size());
    for (size_t i = 0; i < el.attrs.size(); ++i) {
      EXPECT_EQ(el.attrs[i].name.qualified(), want.attrs[i].first);
      // The reader keeps a literal tab or line break in a value where expat
      // turns it into a space; otherwise the values agree.
      EXPECT_EQ(spaceFolded(el.attrs[i].value, doc), want.attrs[i].second) << el.attrs[i].name.qualified();
    }
    // Inner content is compared with the raw slice of the document, so references, CDATA markers
    // and CR LF must come through unconverted, unlike in attribute values.
    EXPECT_EQ(el.innerXml, doc.substr(want.innerStart, want.innerEnd - want.innerStart));
  };
  ASSERT_TRUE(expat.root);
  compare(got.root, *expat.root);
  // Equal counts are needed before the two child lists are walked in step.
  ASSERT_EQ(got.children.size(), expat.children.size());
  for (size_t i = 0; i < got.children.size(); ++i) compare(got.children[i], expat.children[i]);
}

// ---- the reader's own cases ----

enum Want { kAccept, kRefuse };

// One document with the verdict expected from the reader; for rows in ownCases, expat combined
// with requiredRefusal must reach that verdict as well.
struct Case {
  const char* label;
  // A std::string rather than a C string, so that a row can contain a NUL byte. The NUL row passes
  // its length for this reason: 3 bytes of start tag, the NUL and 4 bytes of end tag make 8.
  std::string doc;
  Want want;
};

const std::vector<Case>& ownCases() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  // Documents that begin with a DOCTYPE have their own test, because expat resolves entities
  // declared there and the reader does not.
  static const std::vector<Case> cases = {
      // Declarations, prolog and epilogue.
      {"bare empty root", "<a/>", kAccept},
      {"declaration", "<?xml version=\"1.0\"?><a/>", kAccept},
      {"full declaration", "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<a/>", kAccept},
      {"encoding in mixed case", "<?xml version=\"1.0\" encoding=\"UtF-8\"?><a/>", kAccept},
      {"spaces around equals", "<?xml version = \"1.0\"  encoding = 'UTF-8'?><a/>", kAccept},
      {"misc around root", "<!-- c -->\n<?pi data?>\n<a/>\n<!-- d --><?e?>\n", kAccept},
      {"PI named like the declaration", "<?xml-stylesheet href='x'?><?xmlfoo?><a/>", kAccept},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", kRefuse},
      {"version 2.0", "<?xml version=\"2.0\"?><a/>", kRefuse},
      {"version with space", "<?xml version=\"1.0 \"?><a/>", kRefuse},
      {"encoding GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", kRefuse},
      {"encoding ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", kRefuse},
      {"encoding US-ASCII", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><a/>", kRefuse},
      {"encoding UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", kRefuse},
      {"encoding UTF8", "<?xml version=\"1.0\" encoding=\"UTF8\"?><a/>", kRefuse},
      {"no space between pseudo-attributes", "<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>", kRefuse},
      {"encoding before version", "<?xml encoding=\"UTF-8\" version=\"1.0\"?><a/>", kRefuse},
      {"declaration without version", "<?xml?><a/>", kRefuse},
      {"bad standalone", "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", kRefuse},
      {"declaration after space", " <?xml version=\"1.0\"?><a/>", kRefuse},
      {"second declaration", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", kRefuse},
      {"upper-case declaration", "<?XML version=\"1.0\"?><a/>", kRefuse},
      {"byte-order mark", "\xEF\xBB\xBF<a/>", kRefuse},
      {"empty document", "", kRefuse},
      {"only white space", "  \r\n\t", kRefuse},
      {"only a comment", "<!-- only -->", kRefuse},
      {"only a declaration", "<?xml version=\"1.0\"?>\n", kRefuse},
      {"text before root", "text<a/>", kRefuse},
      {"reference before root", "&#32;<a/>", kRefuse},
      {"CDATA before root", "<![CDATA[x]]><a/>", kRefuse},
      {"end tag as root", "</a>", kRefuse},
      // After the root nothing is read.
      {"text after root", "<a/>trailing junk", kAccept},
      {"second root", "<a></a><b/>", kAccept},
      {"undefined entity after root", "<a></a>&bogus;", kAccept},
      {"invalid UTF-8 after root", "<a/>\xFF\xFE", kAccept},
      {"lone < after root", "<a/><", kAccept},
      // Truncation.
      {"open root", "<a>", kRefuse},
      {"open start tag", "<a", kRefuse},
      {"open attribute", "<a x='1", kRefuse},
      {"open end tag", "<a></a", kRefuse},
      {"open comment", "<a><!-- x", kRefuse},
      {"open CDATA", "<a><![CDATA[x", kRefuse},
      {"open CDATA opener", "<a><![CDA", kRefuse},
      {"open PI", "<a><?p x", kRefuse},
      {"open reference", "<a>&amp", kRefuse},
      {"open declaration", "<?xml version='1.0'", kRefuse},
      {"open child", "<a><b>text</b><c>", kRefuse},
      {"half of a slash-close", "<a/", kRefuse},
      // Tags and attributes.
      {"spaces in tags", "<a   x = \"1\"   ></a  >", kAccept},
      {"children and mixed content",
       "<a><b c='1'/><b>text<d/></b>tail<![CDATA[<x>&]]><!--c--><?p?>&amp;&#x41;</a>", kAccept},
      {"CR LF between children", "<a>\r\n  <b/>\r\n  <c>x\r\ny</c>\r\n</a>", kAccept},
      {"colons in names", "<a:b xmlns:a='u'><a:c a:d='1'/></a:b>", kAccept},
      {"non-ASCII names and values", "<名前 属性='值'><子 甲=\"乙\">文本</子></名前>", kAccept},
      {"mismatched end tag", "<a></b>", kRefuse},
      {"end tag case differs", "<a></A>", kRefuse},
      {"crossed tags", "<a><b></a></b>", kRefuse},
      {"duplicate attribute", "<a x='1' x='2'/>", kRefuse},
      {"duplicate prefixed attribute", "<a><b p:x='1' y='' p:x='2'/></a>", kRefuse},
      {"no space between attributes", "<a x='1'y='2'/>", kRefuse},
      {"unquoted value", "<a x=1/>", kRefuse},
      {"attribute without value", "<a x></a>", kRefuse},
      {"mismatched quotes", "<a x=\"1'/>", kRefuse},
      {"< in value", "<a x='<'/>", kRefuse},
      {"digit starts name", "<1a/>", kRefuse},
      {"digit starts attribute name", "<a 1x='1'/>", kRefuse},
      {"hyphen starts name", "<-a/>", kRefuse},
      {"space in slash-close", "<a / >", kRefuse},
      {"empty end tag", "<a></>", kRefuse},
      {"doctype inside content", "<a><!DOCTYPE a></a>", kRefuse},
      {"lower-case CDATA", "<a><![cdata[x]]></a>", kRefuse},
      // Attribute values: references and white-space normalisation.
      {"white space in values", "<a x='a\tb\nc\r\nd\re  f'/>", kAccept},
      {"white space by reference", "<a y='&#9;&#10;&#13;&#xD;&#xa;'/>", kAccept},
      {"predefined entities", "<a z=\"&lt;&gt;&amp;&apos;&quot;\" q='\"' r=\"'\"/>", kAccept},
      {"character references", "<a x='&#x10FFFF;&#65;&#0000066;&#x00043;'/>", kAccept},
      {"> in value", "<a x='>'/>", kAccept},
      {"non-ASCII value", "<a x='添加 \xF0\x9F\x98\x80'/>", kAccept},
      {"undefined entity in value", "<a x='&foo;'/>", kRefuse},
      {"bare & in value", "<a x='a&b'/>", kRefuse},
      // References in content.
      {"undefined entity", "<a>&foo;</a>", kRefuse},
      {"reference to NUL", "<a>&#0;</a>", kRefuse},
      {"reference to a surrogate", "<a>&#xD800;</a>", kRefuse},
      {"reference to U+FFFE", "<a>&#xFFFE;</a>", kRefuse},
      {"reference above Unicode", "<a>&#x110000;</a>", kRefuse},
      {"reference with a huge number", "<a>&#99999999999999999999;</a>", kRefuse},
      {"upper-case X in reference", "<a>&#X41;</a>", kRefuse},
      {"reference without digits", "<a>&#;</a>", kRefuse},
      {"hex reference without digits", "<a>&#x;</a>", kRefuse},
      {"reference without semicolon", "<a>&#65 </a>", kRefuse},
      {"bare &", "<a>A & B</a>", kRefuse},
      // Characters.
      {"C1 control", "<a>\xC2\x85</a>", kAccept},
      {"noncharacter U+FDD0", "<a>\xEF\xB7\x90</a>", kAccept},
      {"U+10FFFF", "<a>\xF4\x8F\xBF\xBF</a>", kAccept},
      {"control character", "<a>\x01</a>", kRefuse},
      {"NUL", std::string("<a>\0</a>", 8), kRefuse},
      {"form feed in value", "<a x='\x0C'/>", kRefuse},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", kRefuse},
      {"U+FFFF in a comment", "<!-- \xEF\xBF\xBF --><a/>", kRefuse},
      {"stray byte", "<a>\xFF</a>", kRefuse},
      {"overlong slash", "<a>\xC0\xAF</a>", kRefuse},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", kRefuse},
      {"above U+10FFFF", "<a>\xF4\x90\x80\x80</a>", kRefuse},
      {"cut sequence", "<a>\xE4\xB8</a>", kRefuse},
      {"lone continuation byte in value", "<a x='\x80'/>", kRefuse},
      {"invalid UTF-8 in a name", "<a\xC3/>", kRefuse},
      {"invalid UTF-8 in a PI", "<?p \xC3?><a/>", kRefuse},
      // Text, comments, CDATA and PIs.
      {"brackets in text", "<a>]] ]>]</a>", kAccept},
      {"]]> in text", "<a>x]]>y</a>", kRefuse},
      {"]]]> in text", "<a>]]]></a>", kRefuse},
      {"empty comment", "<a><!----></a>", kAccept},
      {"-- in comment", "<a><!-- a -- b --></a>", kRefuse},
      {"comment ending in ---", "<a><!-- a ---></a>", kRefuse},
      {"declaration inside content", "<a><?xml version='1.0'?></a>", kRefuse},
      {"reserved PI name", "<a><?xMl?></a>", kRefuse},
      {"PI without target", "<a><? ?></a>", kRefuse},
      {"PI target then junk", "<a><?p?x?></a>", kRefuse},
      {"CDATA with markup", "<a><![CDATA[<b>&</b>]]]></a>", kAccept},
  };
  return cases;
}

TEST(XmlReaderTest, AgreesWithExpatOnOwnCases) {
  for (const Case& c : ownCases()) {
    SCOPED_TRACE(c.label);
    // The table's verdict keeps the comparison itself honest: expat with the
    // listed differences must reach it too.
    ExpatResult expat = parseWithExpat(c.doc, true);
    EXPECT_EQ(expat.accepted && !requiredRefusal(c.doc, expat), c.want == kAccept) << expat.error;
    expectAgreesWithExpat(c.doc, c.label);
  }
}

// ---- the conformance corpus, read in place ----

std::string readFile(const std::string& path) {
  // Binary mode keeps CR LF as it is on disk, so byte offsets and inner content stay comparable. A
  // file that cannot be opened comes back as an empty string, which the caller has to tell from an
  // empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(XmlReaderTest, AgreesWithExpatOnConformanceCorpus) {
  const std::string dir = std::string(PW_SHARED_DIR) + "/conformance/xml/";
  std::ifstream index(dir + "index.tsv");
  // Without this check a missing index would end the loop at once and the test would pass with no
  // document read.
  ASSERT_TRUE(index) << "missing " << dir << "index.tsv";
  std::string line;
  std::getline(index, line);  // header
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    std::string file, wellFormed;
    // Only the first two columns are used: the path below xmltest and the verdict. Any further
    // columns are ignored.
    std::getline(fields, file, '\t');
    std::getline(fields, wellFormed, '\t');
    if (wellFormed != "yes" && wellFormed != "no") continue;  // entity files
    std::string doc = readFile(dir + "xmltest/" + file);
    // Empty content is taken as a read failure, except for the one corpus file that may be empty.
    ASSERT_FALSE(doc.empty() && file != "not-wf/sa/050.xml") << "cannot read " << file;
    // The reader skips a document type without learning its entities, so on these files it may
    // rightly differ from expat.
    if (doc.find("<!DOCTYPE") != std::string::npos) continue;
    // The harness itself: expat on the whole file must match the index.
    EXPECT_EQ(parseWithExpat(doc, false).accepted, wellFormed == "yes") << file;
    // Here expat stops at the root's end, unlike in the check above. A file whose only error comes
    // after the root is therefore not well-formed in the index, yet both parsers must accept it in
    // this comparison.
    expectAgreesWithExpat(doc, file);
  }
}

// ---- namespaces ----

TEST(XmlReaderTest, ResolvesNamespacesLikeExpat) {
  // Together these cover a default namespace and its removal with xmlns='', attributes without a
  // prefix, which the default does not reach, a prefix bound again in a child, inheritance from
  // the root, and the xml prefix, which needs no declaration.
  const char* docs[] = {
      "<r xmlns='urn:d'><a/><p:b xmlns:p='urn:p' p:x='1' y='2'/><c xmlns=''/></r>",
      "<p:r xmlns:p='urn:p' xmlns:q='urn:q'><q:a q:x='1'/><p:a xmlns:p='urn:inner'/><a xml:lang='en'/></p:r>",
      "<r xmlns:p='urn:p'><a xmlns='urn:a' p:z=''><p:deep/></a></r>",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    // The first true stops at the root's end, the second turns on namespace processing.
    ExpatResult expat = parseWithExpat(doc, true, true);
    ASSERT_TRUE(expat.accepted) << expat.error;
    auto [got, err] = read(doc);
    ASSERT_FALSE(err) << err.text();
    auto compare = [](const Element& el, const ExpatElement& want) {
      EXPECT_EQ(qualifiedOrExpanded(el.name, true), want.name);
      // expat takes namespace declarations out of the attribute list.
      std::vector<std::string> names;
      for (const Attr& a : el.attrs) {
        // A prefixed declaration such as xmlns:p has the prefix xmlns, while the default one is
        // the bare name xmlns, hence two conditions. For <p:b xmlns:p='urn:p' p:x='1' y='2'/> the
        // reader lists three attributes, and the x and y entries remain.
        if (a.name.prefix != "xmlns" && a.name.qualified() != "xmlns") names.push_back(qualifiedOrExpanded(a.name, true));
      }
      // Checked after the filtering, since the unfiltered counts differ wherever an element
      // declares a namespace.
      ASSERT_EQ(names.size(), want.attrs.size());
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], want.attrs[i].first);
    };
    compare(got.root, *expat.root);
    ASSERT_EQ(got.children.size(), expat.children.size());
    for (size_t i = 0; i < got.children.size(); ++i) compare(got.children[i], expat.children[i]);
  }
}

TEST(XmlReaderTest, KeepsAnUndeclaredPrefixAsTheNamespace) {
  // The prefix p is bound nowhere. expat refuses that in namespace mode, so the expected values
  // are written out here: the prefix itself stands in as the namespace, while the declared q
  // resolves to its URI.
  auto [got, err] = read("<r><p:a p:x='1' xmlns:q='urn:q' q:y='2'/></r>");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(got.children.size(), 1u);
  const Element& a = got.children[0];
  EXPECT_EQ(a.name.prefix, "p");
  EXPECT_EQ(a.name.local, "a");
  EXPECT_EQ(a.name.space, "p");
  ASSERT_EQ(a.attrs.size(), 3u);
  EXPECT_EQ(a.attrs[0].name.space, "p");
  // The declaration stays in the attribute list, with xmlns as its namespace and the declared
  // prefix as its local name.
  EXPECT_EQ(a.attrs[1].name.space, "xmlns");
  EXPECT_EQ(a.attrs[1].name.local, "q");
  EXPECT_EQ(a.attrs[2].name.space, "urn:q");
}

// ---- what expat cannot tell ----

TEST(XmlReaderTest, KeepsTabsAndLineBreaksInAttributeValues) {
  // The comparison with expat folds literal white space into spaces and so cannot show whether the
  // reader kept it; here the exact characters are expected.
  auto [got, err] = read("<r><a x='a\tb\nc\r\nd\re' y='&#9;&#10;&#13;'/></r>");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(got.children.size(), 1u);
  ASSERT_EQ(got.children[0].attrs.size(), 2u);
  EXPECT_EQ(got.children[0].attrs[0].value, "a\tb\nc\nd\ne");  // CR LF and CR become LF
  EXPECT_EQ(got.children[0].attrs[1].value, "\t\n\r");       // references stay exact
}

TEST(XmlReaderTest, KeepsInnerBytesExactly) {
  // Holds CR LF, a tab, a comment, an empty CDATA section and a reference, each of which a reader
  // that rebuilt the content from parsed pieces could change.
  const std::string nested = "\n        <a x=\"1\">\r\n\t<b/>  </a>\n        <!-- kept --><![CDATA[]]>&amp;\n    ";
  struct {
    const char* label;
    std::string doc;
    // One expected string per direct child of the root, in document order. In the row with nested
    // elements of the same name, the child must end at its own end tag, not at the first </a>.
    std::vector<std::string> inner;
  } cases[] = {
      {"empty-element child", "<r><a/><b></b></r>", {"", ""}},
      {"nested and indented", "<r>\n    <c>" + nested + "</c>\n</r>", {nested}},
      {"end tag with space", "<r><c>x</c  ><d> y </d\n></r>", {"x", " y "}},
      {"same name nested", "<r><a><a><a/></a></a></r>", {"<a><a/></a>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [got, err] = read(c.doc);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(got.children.size(), c.inner.size());
    for (size_t i = 0; i < c.inner.size(); ++i) EXPECT_EQ(got.children[i].innerXml, c.inner[i]);
  }
}

// The reader must step over a DOCTYPE without being misled by what looks like its end: the rows
// put > or ]> inside a quoted literal, a comment and a processing instruction. Skipping is all it
// does, so an entity declared there is still undefined when it is used.
TEST(XmlReaderTest, SkipsDocumentTypeDeclarations) {
  struct {
    const char* label;
    std::string doc;
    Want want;
  } cases[] = {
      {"simple", "<!DOCTYPE r><r x='1'/>", kAccept},
      {"external id", "<?xml version='1.0'?>\n<!DOCTYPE r SYSTEM \"r>.dtd\">\n<!-- c --><r/>", kAccept},
      {"internal subset",
       "<!DOCTYPE r [\n<!ELEMENT r ANY>\n<!ATTLIST r x CDATA \"]>\">\n<!-- ] > -->\n<?p ]>?>\n<!ENTITY e 'it&apos;s'>\n]>"
       "<r/>",
       kAccept},
      {"declared entity is still unknown", "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", kRefuse},
      {"declared entity in a value", "<!DOCTYPE r [<!ENTITY e 'x'>]><r a='&e;'/>", kRefuse},
      {"two doctypes", "<!DOCTYPE r><!DOCTYPE r><r/>", kRefuse},
      {"doctype after root is not read", "<r/><!DOCTYPE r>", kAccept},
      {"unterminated", "<!DOCTYPE r [ <!ELEMENT r ANY>", kRefuse},
      {"unterminated literal", "<!DOCTYPE r SYSTEM 'r.dtd><r/>", kRefuse},
      {"cut keyword", "<!DOCTY", kRefuse},
      {"invalid UTF-8 inside", "<!DOCTYPE r [ <!-- \xFF --> ]><r/>", kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [got, err] = read(c.doc);
    EXPECT_EQ(!err, c.want == kAccept) << err.text();
    if (!err) {
      // Every accepted row has the root r, so this shows that reading resumed at the right tag
      // after the skip.
      EXPECT_EQ(got.root.name.local, "r");
    }
  }
}

TEST(XmlReaderTest, AcceptsFifthEditionNameCharacters) {
  // U+2070 and U+0300 became name characters in the fifth edition of
  // XML 1.0; expat still uses the older tables, so it is not asked here.
  auto [got, err] = read("<r><\xE2\x81\xB0x\xCC\x80 \xE2\x81\xB0='1'/></r>");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(got.children.size(), 1u);
  EXPECT_EQ(got.children[0].name.local, "\xE2\x81\xB0x\xCC\x80");
  auto [_, bad] = read("<r><\xCC\x80x/></r>");  // a combining mark cannot start a name
  EXPECT_TRUE(bad);
}

TEST(XmlReaderTest, ReportsWhereTheDocumentIsWrong) {
  struct {
    std::string doc;
    size_t line;
    size_t offset;
  } cases[] = {
      {"<a>\n<b>\n</c>", 3, 8},
      {"<a>\r\n\r\n &foo;</a>", 3, 8},
      {"<a>\r\r</b>", 3, 5},
      {"<a x='1'\n x='2'/>", 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [_, err] = read(c.doc);
    ASSERT_TRUE(err);
    const SyntaxError* syntax = err.as<SyntaxError>();
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->line(), c.line);
    EXPECT_EQ(syntax->offset(), c.offset);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(err.text().rfind("XML 第 " + std::to_string(c.line) + " 行：", 0), 0u) << err.text();
  }
}

TEST(XmlReaderTest, ReadsDeepNestingWithoutExhaustingTheStack) {
  // Deep enough that a reader using one call frame per open element would be likely to run out of
  // stack.
  constexpr int kDepth = 200000;
  std::string doc = "<r>";
  for (int i = 0; i < kDepth; ++i) doc += "<a>";
  for (int i = 0; i < kDepth; ++i) doc += "</a>";
  auto [got, err] = read(doc + "</r>");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(got.children.size(), 1u);
  // The outermost <a> is the only child, and its content is the other 199999 pairs of 3 + 4 bytes,
  // 1399993 in all.
  EXPECT_EQ(got.children[0].innerXml.size(), (kDepth - 1) * 7u);
  // The same input without </r>: the missing end must be noticed at this depth too, and reported
  // as an error.
  auto [_, truncated] = read(doc);
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace pw::xml
