/*
 * Checks the release manifest from both sides: an object written as text and read back, and
 * hand-made text that the reader must accept or refuse. The object comes from sample(), while
 * manifest() and file() join raw JSON pieces, so a test can put in values of the wrong type, range
 * or form. The reader gives a manifest together with an error, and an error that tests true means
 * refusal; the refusal table also matches part of its text, which fixes which problem is reported.
 * The last two tests cover when two manifests count as the same content, and how seconds become
 * the text of "created". The tests share only constants, so they may run in any order.
 */
#include "cache/release_manifest.h"

#include <gtest/gtest.h>

#include "cache/upstream_docs.h"

#include <string>

namespace pw {
namespace {

// Repeats whole strings, not single characters: repeat("ab", 32) gives 64 characters, the hex form
// of a 32-byte digest. With n at 0 or below the result is empty.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One byte value throughout makes the expected hex easy to write: 0x01 must come out as "01" 32
// times, which also shows that a leading zero is kept.
crypto::Sha256Digest digestOf(unsigned char fill) {
  crypto::Sha256Digest d;
  d.fill(fill);
  return d;
}

// Leaves rollout at its default; the expected text in the layout test has no "rollout" member for
// it. The second file has size 0, so an empty file is covered as well. Changing a value here means
// changing that expected text too.
ReleaseManifest sample() {
  ReleaseManifest m;
  m.app = "kavinorwps";
  m.channel = "stable";
  m.version = "1.4.0";
  m.sequence = 12;
  m.created = "2025-03-01T08:00:00Z";
  m.files = {{"index.html", 1532, digestOf(0xAB)}, {"js/app.js", 0, digestOf(0x01)}};
  return m;
}

// The bytes that get signed, in the layout the publishing guide shows.
TEST(ReleaseManifestTest, WritesTheDocumentedLayoutAndReadsItBack) {
  const std::string bytes = writeReleaseManifest(sample());
  // Compares every byte, so member order, the four-space indent and the final newline are all
  // fixed. As these bytes are what gets signed, a change of mere spacing matters.
  EXPECT_EQ(bytes,
            "{\n"
            "    \"format\": \"quillfen-pagewick-release-1\",\n"
            "    \"app\": \"kavinorwps\",\n"
            "    \"channel\": \"stable\",\n"
            "    \"version\": \"1.4.0\",\n"
            "    \"sequence\": 12,\n"
            "    \"created\": \"2025-03-01T08:00:00Z\",\n"
            "    \"files\": [\n"
            "        {\n"
            "            \"path\": \"index.html\",\n"
            "            \"size\": 1532,\n"
            "            \"sha256\": \"" + repeat("ab", 32) + "\"\n"
            "        },\n"
            "        {\n"
            "            \"path\": \"js/app.js\",\n"
            "            \"size\": 0,\n"
            "            \"sha256\": \"" + repeat("01", 32) + "\"\n"
            "        }\n"
            "    ]\n"
            "}\n");
  auto [read, err] = readReleaseManifest(bytes);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(read.app, "kavinorwps");
  EXPECT_EQ(read.channel, "stable");
  EXPECT_EQ(read.version, "1.4.0");
  EXPECT_EQ(read.sequence, 12u);
  EXPECT_EQ(read.created, "2025-03-01T08:00:00Z");
  EXPECT_EQ(read.files, sample().files);
}

// A manifest in one line, with `head` and `files` put in.
std::string manifest(std::string_view head, std::string_view files) {
  // Both parts go in as raw JSON without escaping. `head` must be non-empty and have no comma at
  // either end, since the commas around it are added here; `files` may be empty, which gives
  // "files":[].
  return "{\"format\":\"quillfen-pagewick-release-1\"," + std::string(head) + ",\"files\":[" + std::string(files) + "]}";
}

// Members only, without braces or a closing comma, so a test can append more, such as
// ",\"rollout\":37". A member appended twice, or one already here, makes a duplicate.
const std::string kHead =
    R"("app":"kavinorwps","channel":"stable","version":"1.4.0","sequence":3,"created":"2025-03-01T08:00:00Z")";
const std::string kHash = repeat("0f", 32);

// `size` is text so that "-1" or "1e3" can be put in. An empty `hash` selects kHash, so an empty
// digest cannot be made this way. `path` is not escaped: the C++ literal "a\\\\b.js" is a\\b.js in
// the JSON, which decodes to one backslash.
std::string file(std::string_view path, std::string_view size = "1", std::string_view hash = "") {
  return "{\"path\":\"" + std::string(path) + "\",\"size\":" + std::string(size) + ",\"sha256\":\"" +
         std::string(hash.empty() ? std::string_view(kHash) : hash) + "\"}";
}

// The largest number is 9007199254740991, or 2^53 - 1, for both sequence and size; the refusal
// table has the next one up for sequence.
TEST(ReleaseManifestTest, AcceptsWhatPublishersMayWrite) {
  struct Case {
    const char* what;
    std::string doc;
  } cases[] = {
      {"members in another order, spaces", " {\"files\":[], \"created\":\"2024-02-29T23:59:59Z\", \"sequence\":1,"
                                           "\"version\":\"v_2-a.b\",\"channel\":\"beta\",\"app\":\"x\","
                                           "\"format\":\"quillfen-pagewick-release-1\"}\r\n"},
      {"largest numbers", manifest(R"("app":"a","channel":"c","version":"1","sequence":9007199254740991,)"
                                   R"("created":"2025-03-01T08:00:00Z")",
                                   file("big.bin", "9007199254740991"))},
      {"paths of every kind filelist.json allows", manifest(kHead, file("a b/中文.js") + "," + file("x/y/z.map") + "," +
                                                                       file("A.js.old") + "," + file(".well-known/z"))},
      {"no files", manifest(kHead, "")},
      {"a staged release", manifest(kHead + ",\"rollout\":0", "")},
  };
  for (const auto& c : cases) EXPECT_FALSE(readReleaseManifest(c.doc).second) << c.what;
  EXPECT_EQ(readReleaseManifest(manifest(kHead + ",\"rollout\":37", "")).first.rollout, 37);
  EXPECT_EQ(readReleaseManifest(manifest(kHead, "")).first.rollout, 100) << "no share named: everyone";
}

// The order of checks matters here: a document with several problems must name the expected one,
// so moving a check in the reader can break a row although the document is still refused.
TEST(ReleaseManifestTest, RefusesWithTheFirstProblemNamed) {
  // Gives a copy of kHead with one value replaced. `value` is raw JSON, so a string brings its own
  // quotes. `member` must be one that kHead holds, as a failed search is not checked.
  auto head = [](std::string_view member, std::string_view value) {
    std::string h = kHead;
    size_t at = h.find("\"" + std::string(member) + "\":");
    // Skips the two quotes and the colon: for "sequence" that is 8 + 3 = 11 characters, which
    // lands on the 3. The value ends at the next ,\" or, for "created", which stands last, at the
    // end of the string.
    size_t valueAt = at + member.size() + 3;
    size_t end = h.find(",\"", valueAt);
    return h.replace(valueAt, (end == std::string::npos ? h.size() : end) - valueAt, value);
  };
  std::string tooMany, manyMembers;
  // The <= gives one entry more than the limit, 65537 for a limit of 65536. The names all differ,
  // so no repeated path is there to be reported instead.
  for (uint64_t i = 0; i <= kMaxReleaseFiles; ++i) tooMany += (i ? "," : "") + file("f" + std::to_string(i) + ".js");
  // With "format" in front this makes 41 members, over the limit of 32. Their names are unknown
  // too, yet the count must be what is reported.
  for (int i = 0; i < 40; ++i) manyMembers += ",\"m" + std::to_string(i) + "\":0";
  struct Case {
    std::string doc;
    std::string reason;  // a part of the error's text
  } cases[] = {
      {"", "JSON 不完整"},
      // The bounds, each named.
      {std::string(kReleaseDoc.sizeLimit + 1, ' '), "release.json 超过 16777216 字节的上限"},
      {manifest(kHead, tooMany), "成员 \"files\" 超过 65536 项"},
      {"{\"format\":\"quillfen-pagewick-release-1\"" + manyMembers + "}", "JSON 对象的成员超过 32 个"},
      // The tag comes first wherever it stands; after it, the first problem.
      {"{\"files\":[1,{}],\"format\":\"quillfen-pagewick-release-2\"}", "未知格式 \"quillfen-pagewick-release-2\""},
      {"{\"files\":[{}],\"format\":\"quillfen-pagewick-release-1\"}", "files[0]：缺少成员 \"path\""},
      {"{\"files\":[{}]}", "缺少成员 \"format\""},
      {"{\"format\":", "JSON 不完整"},
      {manifest(kHead, "") + "x", "多余内容"},
      {"[]", "顶层应为对象"},
      {"{\"format\":\"quillfen-pagewick-release-2\",\"future\":1}", "未知格式 \"quillfen-pagewick-release-2\""},
      {"{\"format\":1}", "成员 \"format\" 应为字符串"},
      {manifest(kHead + ",\"app\":\"y\"", ""), "成员 \"app\" 出现了不止一次"},
      {manifest(kHead + ",\"expires\":\"2026\"", ""), "未知成员 \"expires\""},
      {manifest(kHead + ",\"rollout\":101", ""), "分批发布比例 101 应在 0 到 100 之间"},
      {manifest(kHead + ",\"rollout\":-1", ""), "成员 \"rollout\" 应为 0 到"},
      {manifest(kHead + ",\"rollout\":\"10\"", ""), "成员 \"rollout\" 应为 0 到"},
      {manifest(kHead + ",\"rollout\":10,\"rollout\":20", ""), "成员 \"rollout\" 出现了不止一次"},
      {"{\"format\":\"quillfen-pagewick-release-1\",\"app\":\"a\"}", "缺少成员 \"channel\""},
      {manifest(head("app", "\"a/b\""), ""), "非法加载项名 \"a/b\""},
      {manifest(head("channel", "\"\""), ""), "非法渠道名 \"\""},
      {manifest(head("version", "\"..\""), ""), "非法版本号 \"..\""},
      {manifest(head("version", "\"1.4.0 \""), ""), "非法版本号"},
      {manifest(head("sequence", "0"), ""), "序号应从 1 起"},
      {manifest(head("sequence", "-1"), ""), "成员 \"sequence\" 应为 0 到 9007199254740991 的整数"},
      {manifest(head("sequence", "9007199254740992"), ""), "应为 0 到 9007199254740991 的整数"},
      {manifest(head("sequence", "3.0"), ""), "应为 0 到"},
      {manifest(head("sequence", "\"3\""), ""), "应为 0 到"},
      {manifest(head("created", "\"2025-02-29T08:00:00Z\""), ""), "应为 UTC 时间"},
      {manifest(head("created", "\"2025-03-01T08:00:00+08:00\""), ""), "应为 UTC 时间"},
      {manifest(head("created", "\"2025-03-01 08:00:00Z\""), ""), "应为 UTC 时间"},
      {manifest(head("created", "\"2025-03-01T24:00:00Z\""), ""), "应为 UTC 时间"},
      {"{\"format\":\"quillfen-pagewick-release-1\"," + kHead + ",\"files\":{}}", "成员 \"files\" 应为数组"},
      {manifest(kHead, "\"index.html\""), "files[0]：应为对象"},
      {manifest(kHead, file("a.js") + ",{\"size\":1}"), "files[1]：缺少成员 \"path\""},
      {manifest(kHead, file("/a.js")), "files[0]：非法路径 \"/a.js\""},
      {manifest(kHead, file("js/")), "非法路径"},
      {manifest(kHead, file("")), "非法路径"},
      {manifest(kHead, file("a/../b.js")), "非法路径"},
      {manifest(kHead, file("a//b.js")), "非法路径"},
      {manifest(kHead, file("a\\\\b.js")), "非法路径"},
      {manifest(kHead, file("nul.txt")), "非法路径"},
      {manifest(kHead, file("a.js", "-1")), "文件 \"a.js\"：成员 \"size\" 应为 0 到"},
      {manifest(kHead, file("a.js", "1e3")), "成员 \"size\" 应为 0 到"},
      {manifest(kHead, file("a.js", "1", repeat("0F", 32))), "文件 \"a.js\"：sha256 应为 64 位小写十六进制数"},
      {manifest(kHead, file("a.js", "1", repeat("0f", 31))), "sha256 应为"},
      {manifest(kHead, "{\"path\":\"a.js\",\"size\":1,\"sha256\":\"" + kHash + "\",\"mode\":420}"),
       "文件 \"a.js\"：未知成员 \"mode\""},
      {manifest(kHead, file("a.js") + "," + file("b.js") + "," + file("a.js")), "文件路径重复：\"a.js\""},
      {manifest(kHead, file("js/App.js") + "," + file("JS/app.js")), "文件路径 \"js/App.js\" 与 \"JS/app.js\" 只差大小写"},
      {manifest(kHead, file("lib/x.js") + "," + file("LIB")), "\"LIB\" 是文件，不能是 \"lib/x.js\" 所在的目录"},
      {manifest(kHead, file("a\xFF.js")), "JSON 无效"},
      {repeat("[", 40) + repeat("]", 40), "顶层应为对象"},
      {"{\"x\":" + repeat("[", 40) + repeat("]", 40) + "}", "JSON 嵌套超过 32 层"},
  };
  for (const auto& c : cases) {
    auto [m, err] = readReleaseManifest(c.doc);
    // Stops at the first document accepted, because there is no error text to compare then; a
    // wrong reason only marks its row and the loop goes on.
    ASSERT_TRUE(err) << c.doc;
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << c.doc << "\n  gave: " << err.text();
  }
}

TEST(ReleaseManifestTest, SameContentIgnoresOrderTimeAndSequence) {
  ReleaseManifest a = sample();
  ReleaseManifest b = sample();
  // After the swap b.files[0] is js/app.js, the entry whose digest is changed further down.
  std::swap(b.files[0], b.files[1]);
  b.sequence = 13;
  b.created = "2026-01-01T00:00:00Z";
  // The rollout share is ignored too, besides what the test's name lists.
  b.rollout = 10;
  EXPECT_TRUE(sameReleaseContent(a, b));
  // Flips one bit, turning byte 5 from 0x01 to 0x00. The other differences were just shown not to
  // count, so the digest alone decides.
  b.files[0].sha256[5] ^= 1;
  EXPECT_FALSE(sameReleaseContent(a, b));
  ReleaseManifest c = sample();
  c.channel = "beta";
  EXPECT_FALSE(sameReleaseContent(a, c));
  // Starts afresh so that the channel set above cannot be the cause; only the missing last file
  // differs now.
  c = sample();
  c.files.pop_back();
  EXPECT_FALSE(sameReleaseContent(a, c));
}

TEST(ReleaseManifestTest, ReleaseTimeIsUtcInTheReadableForm) {
  EXPECT_EQ(releaseTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(releaseTime(1709280000), "2024-03-01T08:00:00Z");
  // The last second of a leap day: one second more, 1709251200, is midnight on 1 March.
  EXPECT_EQ(releaseTime(1709251199), "2024-02-29T23:59:59Z");
  ReleaseManifest m = sample();
  m.created = releaseTime(1709251199);
  // Ties the two ends together: the text releaseTime() makes must pass the reader's own check of
  // "created", leap day included.
  EXPECT_FALSE(readReleaseManifest(writeReleaseManifest(m)).second);
}

}  // namespace
}  // namespace pw
