/*
 * Checks how HTTP heads are parsed, queried, edited and printed, for the common header type as
 * well as the request and response types. Most tests parse a literal head and compare the
 * resulting parts or the printed text byte for byte, so odd spacing, name case and malformed lines
 * must survive. Parsing starts afresh each time and reports whether the closing empty line was
 * found, which decides whether a request's fragment is cut. The later tests cover edits, the
 * status code and the saved copy of a request.
 */
#include "base/net/HttpHeader.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using Lines = HttpCommonHeader::HeaderList;

TEST(HttpHeaderTest, ParsedHeadsPrintBackByteIdentical) {
  const std::string heads[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n",
      // No blank after the colon, several colons, empty values, odd case.
      "POST /x HTTP/1.0\r\nX-A:1\r\nX-Time: 12:30:00\r\nX-Empty:\r\nx-eMpTy2: \r\n\r\n",
      // A line without a colon, a line starting with a blank (kept as its own
      // line, not folded), tabs and bytes above 127.
      "GET / HTTP/1.1\r\nNoColonHere\r\n  folded: value\r\nTab:\t\tv\t\r\nU: \xc3\xa9\xff\r\n\r\n",
      // A bare LF inside a line is just a byte of that line.
      "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n",
      // An empty first line is taken as the start line.
      "\r\n\r\n",
  };
  for (const std::string& text : heads) {
    SCOPED_TRACE(text);
    HttpCommonHeader head;
    size_t used = 0;
    ASSERT_TRUE(head.FromString(text, &used));
    EXPECT_EQ(text.size(), used);
    EXPECT_EQ(text, head.ToString());

    // The request type has to keep the same texts unchanged, even a status line or an empty start
    // line. None of them contains '#', which would be cut from a complete request.
    HttpRequestHeader request;
    ASSERT_TRUE(request.FromString(text));
    EXPECT_EQ(text, request.ToString());
  }
}

TEST(HttpHeaderTest, SplitsLinesIntoNamePartAndRest) {
  HttpCommonHeader head;
  ASSERT_TRUE(head.FromString("HTTP/1.1 200 OK\r\nA:  b:c \r\nNone\r\n d : e\r\nE:\r\n\r\n"));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n", head.GetStartLine());
  // Each line is split behind its first colon, and the rest keeps its blanks and line break.
  // Joining both parts therefore gives back the original line. Without a colon the whole line,
  // break included, is the first part.
  const Lines expected = {
      {"A:", "  b:c \r\n"}, {"None\r\n", ""}, {" d :", " e\r\n"}, {"E:", "\r\n"}};
  EXPECT_EQ(expected, head.GetHeaders());
}

TEST(HttpHeaderTest, CountOfBytesUsed) {
  struct Case {
    std::string text;
    bool complete;
    size_t used;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // For a complete head the count stops behind the empty line, so a body or a second head is left
  // for the caller. For an incomplete one it covers all input: 17 bytes of start line and 19 of
  // header make 36, and a lone "\r" makes 37.
  const Case cases[] = {
      {head, true, head.size()},
      {head + "body", true, head.size()},
      {head + "\r\nGET / HTTP/1.1\r\n\r\n", true, head.size()},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", false, 36},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r", false, 37},
      {"HTTP/1.1 200 OK", false, 15},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpResponseHeader parsed;
    // An unlikely start value shows that the count is written on failure too, and that it becomes
    // 0 for empty input.
    size_t used = 12345;
    EXPECT_EQ(c.complete, parsed.FromString(c.text, &used));
    EXPECT_EQ(c.used, used);
  }
}

TEST(HttpHeaderTest, IncompleteHeadKeepsLinesReadAndReparseStartsOver) {
  HttpCommonHeader head;
  ASSERT_TRUE(head.FromString("OLD 1\r\nOld: 1\r\nOlder: 2\r\n\r\n"));
  // The unfinished "Acc" is not stored, but the lines before it are, and nothing of the earlier
  // head remains.
  EXPECT_FALSE(head.FromString("GET / HTTP/1.1\r\nHost: x\r\nAcc"));
  EXPECT_EQ("GET / HTTP/1.1\r\n", head.GetStartLine());
  EXPECT_EQ((Lines{{"Host:", " x\r\n"}}), head.GetHeaders());
  // The caller passes the whole text again, not just the missing part. Two headers at the end
  // prove that "Host" was not added a second time.
  ASSERT_TRUE(head.FromString("GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"));
  EXPECT_EQ(2u, head.GetHeaders().size());
}

TEST(HttpHeaderTest, RequestFragmentIsCutWhenHeadIsComplete) {
  const std::string text = "GET /a?b#frag HTTP/1.1\r\nHost: x\r\n\r\n";
  HttpRequestHeader request;
  size_t used = 0;
  ASSERT_TRUE(request.FromString(text, &used));
  EXPECT_EQ(text.size(), used);
  EXPECT_EQ("/a?b", request.GetRequestPath());
  EXPECT_EQ("GET /a?b HTTP/1.1\r\n", request.GetStartLine());
  // The URL is put together from the secure flag, the Host value and the path. Setting the flag
  // changes only the scheme.
  EXPECT_EQ("http://x/a?b", request.GetRequestUrl());
  request.SetSecure(true);
  EXPECT_EQ("https://x/a?b", request.GetRequestUrl());

  // The cut is made at the last '#', so "/a#b#c" becomes "/a#b".
  ASSERT_TRUE(request.FromString("GET /a#b#c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("GET /a#b HTTP/1.1\r\n", request.GetStartLine());

  // Without the empty line the head is incomplete and left as read.
  const std::string partial = "GET /a?b#frag HTTP/1.1\r\nHost: x\r\n";
  EXPECT_FALSE(request.FromString(partial, &used));
  EXPECT_EQ(partial.size(), used);
  EXPECT_EQ("GET /a?b#frag HTTP/1.1\r\n", request.GetStartLine());
}

TEST(HttpHeaderTest, RequestLineParts) {
  struct Case {
    const char* startLine;
    const char* method;
    const char* path;
    const char* version;
  };
  // The method ends at the first blank and the version starts after the last one; the path is what
  // lies between. So "GET /p" has version "/p" and no path, a trailing blank leaves the version
  // empty and moves "HTTP/1.1" into the path, and without a blank all three are empty.
  const Case cases[] = {
      {"GET /p HTTP/1.1\r\n", "GET", "/p", "HTTP/1.1"},
      {"CONNECT example.com:443 HTTP/1.0\r\n", "CONNECT", "example.com:443", "HTTP/1.0"},
      {"GET /a b HTTP/1.1\r\n", "GET", "/a b", "HTTP/1.1"},
      {"GET /p\r\n", "GET", "", "/p"},
      {"GET\r\n", "", "", ""},
      {"GET  HTTP/1.1\r\n", "GET", "", "HTTP/1.1"},
      {"GET /p HTTP/1.1 \r\n", "GET", "/p HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startLine);
    HttpRequestHeader request;
    ASSERT_TRUE(request.FromString(std::string(c.startLine) + "\r\n"));
    EXPECT_EQ(c.method, request.GetRequestMethod());
    EXPECT_EQ(c.path, request.GetRequestPath());
    EXPECT_EQ(c.version, request.GetRequestVersion());
  }
}

TEST(HttpHeaderTest, SetRequestPathRebuildsStartLine) {
  HttpRequestHeader request;
  ASSERT_TRUE(request.FromString("POST /old?q HTTP/1.0\r\nHost: h:81\r\n\r\n"));
  // The new path goes in as it is, blank included, between the old method and version. The port in
  // the Host value carries over into the URL.
  request.SetRequestPath("/new path");
  EXPECT_EQ("POST /new path HTTP/1.0\r\nHost: h:81\r\n\r\n", request.ToString());
  EXPECT_EQ("http://h:81/new path", request.GetRequestUrl());
}

TEST(HttpHeaderTest, QueryAndFindIgnoreCaseAndMatchWholeNames) {
  HttpCommonHeader head;
  // "Hostname" and "X-Host" would be hit by a prefix or substring search, and "Host" without a
  // colon is no header of that name. The first real match is "HOST:", whose value loses its
  // leading blanks but keeps the trailing ones.
  ASSERT_TRUE(head.FromString(
      "GET / HTTP/1.1\r\nHostname: no\r\nHost\r\nX-Host: no\r\nHOST:  x  \r\nhost: second\r\n\r\n"));
  EXPECT_EQ("x  ", head.QueryHeader("host"));
  EXPECT_EQ("x  ", head.QueryHeader("HoSt"));
  EXPECT_EQ("", head.QueryHeader("Missing"));
  EXPECT_EQ("", head.QueryHeader(""));
  auto it = head.FindHeader("host");
  ASSERT_NE(head.GetHeaders().end(), it);
  EXPECT_EQ("HOST:", it->first);
  const HttpCommonHeader& constHead = head;
  // Names are compared without their colon, so a search text that includes one finds nothing.
  EXPECT_EQ(constHead.GetHeaders().end(), constHead.FindHeader("Host:"));
}

TEST(HttpHeaderTest, StripValueAndStripName) {
  // Leading blanks and tabs are dropped, then the value ends at the first CR or LF: " a\rb" gives
  // "a". Trailing blanks stay.
  const std::pair<std::string, std::string> values[] = {
      {"  \tx y \r\n", "x y "}, {"x", "x"},   {"", ""},        {" \t ", ""},
      {"a\nb", "a"},           {" a\rb", "a"}, {"\r\n", ""},    {" :v\r\n", ":v"},
  };
  for (const auto& [rest, stripped] : values) {
    EXPECT_EQ(stripped, HttpCommonHeader::StripValue(rest)) << rest;
  }
  // At most one colon is removed, and only at the very end, so "a::" becomes "a:".
  const std::pair<std::string, std::string> names[] = {
      {"Host:", "Host"}, {"Host", "Host"}, {"a::", "a:"}, {":", ""}, {"", ""}, {"None\r\n", "None\r\n"},
  };
  for (const auto& [part, stripped] : names) {
    EXPECT_EQ(stripped, HttpCommonHeader::StripName(part)) << part;
  }
}

TEST(HttpHeaderTest, SetAddAndDeleteHeaders) {
  HttpCommonHeader head;
  ASSERT_TRUE(head.FromString("HTTP/1.1 200 OK\r\ncontent-length: 9\r\nA:b\r\n\r\n"));
  // An existing header is changed in place and keeps its own spelling, here lower case, while an
  // unknown one is appended. The untouched "A:b" keeps its missing blank.
  head.SetHeader("Content-Length", "5");
  head.SetHeader("X-New", "v");
  EXPECT_EQ("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nA:b\r\nX-New: v\r\n\r\n", head.ToString());

  // Adding never replaces, so both cookies are stored and a query returns the first. Deleting
  // removes just the first match, which leaves "b=2".
  head.AddHeader("Set-Cookie", "a=1");
  head.AddHeader("Set-Cookie", "b=2");
  EXPECT_EQ("a=1", head.QueryHeader("set-cookie"));
  head.DeleteHeader("SET-COOKIE");
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nA:b\r\nX-New: v\r\nSet-Cookie: b=2\r\n\r\n",
      head.ToString());
  // Deleting a name that isn't there changes nothing.
  head.DeleteHeader("Missing");
  head.DeleteHeader("a");
  EXPECT_EQ("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-New: v\r\nSet-Cookie: b=2\r\n\r\n",
            head.ToString());
}

TEST(HttpHeaderTest, StatusCode) {
  // The number may have a sign and ends at the first other character, so "2xx" gives 2. The limits
  // of int are accepted, and one beyond them gives 0, as does a line without a number. The lowest
  // value is written as a subtraction because 2147483648 alone doesn't fit an int.
  const std::pair<const char*, int> cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n", 407},
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.0  301\r\n", 301},
      {"HTTP/1.1 -12 x\r\n", -12},
      {"HTTP/1.1 +5 x\r\n", 5},
      {"HTTP/1.1 2xx\r\n", 2},
      {"HTTP/1.1 2147483647 x\r\n", 2147483647},
      {"HTTP/1.1 -2147483648 x\r\n", -2147483647 - 1},
      {"HTTP/1.1 2147483648 x\r\n", 0},
      {"HTTP/1.1 99999999999999999999999 x\r\n", 0},
      {"HTTP/1.1\r\n", 0},
      {"HTTP/1.1 OK\r\n", 0},
      {"HTTP/1.1 \r\n", 0},
  };
  for (const auto& [line, code] : cases) {
    HttpResponseHeader response;
    ASSERT_TRUE(response.FromString(std::string(line) + "\r\n")) << line;
    EXPECT_EQ(code, response.GetStatusCode()) << line;
  }
  EXPECT_EQ(0, HttpResponseHeader().GetStatusCode());
}

TEST(HttpHeaderTest, OriginalCopyHoldsTextButNotFlags) {
  HttpRequestHeader request;
  EXPECT_EQ(nullptr, request.GetOriginal());
  ASSERT_TRUE(request.FromString("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  request.SetSecure(true);
  request.SetFallback(true);
  // The request is copied into itself here. The copy takes the text but neither flag, and has no
  // original of its own, so copies don't build up a chain.
  request.SetOriginal(request);
  const HttpRequestHeader* original = request.GetOriginal();
  ASSERT_NE(nullptr, original);
  EXPECT_EQ(request.ToString(), original->ToString());
  EXPECT_FALSE(original->IsSecure());
  EXPECT_FALSE(original->IsFallback());
  EXPECT_EQ(nullptr, original->GetOriginal());

  // Later changes do not reach the copy.
  request.SetRequestPath("/second");
  request.SetHeader("Host", "b");
  EXPECT_EQ("GET /first HTTP/1.1\r\nHost: a\r\n\r\n", request.GetOriginal()->ToString());

  // Replacing the copy with a copy of itself is safe.
  request.SetOriginal(*request.GetOriginal());
  EXPECT_EQ("GET /first HTTP/1.1\r\nHost: a\r\n\r\n", request.GetOriginal()->ToString());
  // A further call replaces the saved copy with the current text, including the edits made since
  // the first.
  request.SetOriginal(request);
  EXPECT_EQ("GET /second HTTP/1.1\r\nHost: b\r\n\r\n", request.GetOriginal()->ToString());
}

TEST(HttpHeaderTest, NewRequestFlagsAreClear) {
  HttpRequestHeader request;
  EXPECT_FALSE(request.IsSecure());
  EXPECT_FALSE(request.IsFallback());
  // With no start line and no headers, only the empty line that closes a head is printed.
  EXPECT_EQ("\r\n", request.ToString());
}

}  // namespace
}  // namespace quorvex
