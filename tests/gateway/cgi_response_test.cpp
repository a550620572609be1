#include "gateway/cgi_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gateway/cgi_request.h"
#include "gateway/wincgi_response.h"
#include "platform/exceptions.h"
#include "tests/support/recording_request.h"
#include "tests/support/standard_streams.h"

namespace kupec {
namespace {

using testing::RecordingRequest;

// A stream in memory that reports its end and can fail or stop early.
class TrackedStream : public TStringStream {
 public:
  TrackedStream(std::string data, bool* destroyed)
      : TStringStream(std::move(data)), destroyed_(destroyed) {}
  ~TrackedStream() override {
    if (destroyed_) *destroyed_ = true;
  }
  long Read(char* buffer, long count) override {
    if (fail_reads) throw EReadError("Stream read error");
    // A stream that stops short gives nothing from stop_after on.
    if (stop_after >= 0) count = std::min<long>(count, static_cast<long>(stop_after - Position()));
    return count <= 0 ? 0 : TStringStream::Read(buffer, count);
  }
  bool fail_reads = false;
  int64_t stop_after = -1;

 private:
  bool* destroyed_;
};

std::string Digits(size_t n) {
  return std::to_string(n);
}

TEST(CgiResponse, StartsWithTheDefaultsAndIgnoresIndexesOutsideItsTables) {
  for (const char* protocol : {"", "HTTP/1.0"}) {
    SCOPED_TRACE(protocol);
    RecordingRequest request(protocol);
    TCGIXResponse response(request);
    std::string text = "untouched";
    response.StringField(kProtocolVersionField, text);
    EXPECT_EQ(text, *protocol ? "" : "1.0");
    EXPECT_EQ(response.StatusCode(), 200);
    response.StringField(kReasonPhraseField, text);
    EXPECT_EQ(text, "OK");
    response.StringField(kContentTypeField, text);
    EXPECT_EQ(text, "application/set-payment-initiation");
    for (int index : {2, 3, 4, 5, 6, 7, 9, 10, 11}) {
      text = "untouched";
      response.StringField(index, text);
      EXPECT_EQ(text, "") << "string field " << index;
    }
    for (int index : {0, 1, 2}) EXPECT_EQ(response.DateField(index), -1.0) << index;
    EXPECT_EQ(response.IntegerField(kContentLengthField), 0);
    EXPECT_EQ(response.Content(), "");
    EXPECT_EQ(response.ContentStream(), nullptr);
    EXPECT_FALSE(response.IsSent());
    EXPECT_TRUE(request.text_writes.empty());

    for (int index : {12, -1, 100}) {
      response.SetStringField(index, "x");
      text = "untouched";
      response.StringField(index, text);
      EXPECT_EQ(text, "untouched") << "string field " << index;
    }
    for (int index : {3, -1}) {
      response.SetDateField(index, 5.0);
      EXPECT_EQ(response.DateField(index), -1.0) << "date field " << index;
    }
    for (int index : {1, -1}) {
      response.SetIntegerField(index, 5);
      EXPECT_EQ(response.IntegerField(index), -1) << "integer field " << index;
    }
    EXPECT_EQ(response.IntegerField(kContentLengthField), 0);
  }
}

TEST(CgiResponse, HeaderBlockIsItsFixedBytesPlusTheLengthDigits) {
  // An HTML page (its own Content-Type after the default one) and a payment
  // message (the default Content-Type alone), at several lengths.
  struct HeaderCase {
    const char* what;
    const char* protocol;
    bool html;
    size_t fixed_bytes;
    std::vector<size_t> lengths;
  };
  const HeaderCase cases[] = {
      {"HTML page", "HTTP/1.0", true, 111, {1, 42, 1234, 56789}},
      {"payment message", "HTTP/1.1", false, 86, {17, 321, 4321}},
  };
  for (const HeaderCase& c : cases) {
    for (size_t n : c.lengths) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << n << " bytes");
      RecordingRequest request(c.protocol);
      TCGIXResponse response(request);
      if (c.html) response.SetHeaderValue("Content-Type", "text/html");
      const std::string body =
          c.html ? std::string(n, 'p') : "SET-Initiation:" + std::string(n - 15, 'm');
      response.SetContent(body);
      response.Send();
      const std::string header = std::string("Status: 200 OK\r\n") +
                                 "Content-Type: application/set-payment-initiation\r\n" +
                                 (c.html ? "Content-Type: text/html\r\n" : "") +
                                 "Content-Length: " + Digits(n) + "\r\n\r\n";
      ASSERT_EQ(request.text_writes.size(), 2u);
      EXPECT_EQ(request.text_writes[0], header);
      EXPECT_EQ(request.text_writes[0].size(), c.fixed_bytes + Digits(n).size());
      EXPECT_EQ(request.text_writes[1], body);
      EXPECT_TRUE(request.buffer_writes.empty());
      EXPECT_TRUE(response.IsSent());
    }
  }
}

TEST(CgiResponse, EmptyProtocolWritesTheContentAlone) {
  RecordingRequest request("");
  TCGIXResponse response(request);
  response.SetHeaderValue("Content-Type", "text/html");
  response.SetStatusCode(404);
  response.SetContent("<html>page</html>\r\n");
  response.Send();
  EXPECT_EQ(request.output, "<html>page</html>\r\n");
  EXPECT_EQ(request.text_writes, (std::vector<std::string>{"<html>page</html>\r\n"}));

  RecordingRequest quiet("");
  TCGIXResponse empty(quiet);
  empty.Send();
  EXPECT_EQ(quiet.output, "");
  EXPECT_TRUE(empty.IsSent());
}

TEST(CgiResponse, ProtocolIsReadAgainWhenSending) {
  RecordingRequest request("");
  TCGIXResponse response(request);
  request.variables[kProtocolVariable] = "HTTP/1.0";
  response.SetContent("x");
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Length: 1\r\n"
            "\r\n"
            "x");
}

TEST(CgiResponse, NoContentMeansNoContentLengthAndNothingAfterTheEmptyLine) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "\r\n");
}

TEST(CgiResponse, StatusLineFollowsTheCodeAndItsReasonPhrase) {
  struct StatusCase {
    int32_t code;
    const char* line;
    const char* reason;
  };
  const StatusCase cases[] = {
      {200, "Status: 200 OK\r\n", "OK"},
      {404, "Status: 404 Not Found\r\n", "Not Found"},
      {500, "Status: 500 Internal Server Error\r\n", "Internal Server Error"},
      {302, "Status: 302 Moved Temporarily\r\n", "Moved Temporarily"},
      {412, "Status: 412 Unless True\r\n", "Unless True"},
      {299, "Status: 200 OK\r\n", ""},
      {0, "Status: 200 OK\r\n", ""},
      {-404, "Status: 200 OK\r\n", ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingRequest request("HTTP/1.0");
    TCGIXResponse response(request);
    response.SetStatusCode(c.code);
    EXPECT_EQ(response.StatusCode(), c.code);
    std::string reason = "untouched";
    response.StringField(kReasonPhraseField, reason);
    EXPECT_EQ(reason, c.reason);
    response.Send();
    EXPECT_EQ(request.output,
              std::string(c.line) + "Content-Type: application/set-payment-initiation\r\n\r\n");
  }
}

TEST(CgiResponse, ReasonPhraseSetByHandSurvivesTheSameCodeOnly) {
  struct ReasonCase {
    int32_t before;  // code set before the phrase
    const char* phrase;
    int32_t after;  // code set after the phrase
    const char* line;
  };
  const ReasonCase cases[] = {
      {200, "Fine", 200, "Status: 200 Fine\r\n"},
      {404, "Gone Fishing", 404, "Status: 404 Gone Fishing\r\n"},
      {200, "Fine", 404, "Status: 404 Not Found\r\n"},
      {299, "Custom", 299, "Status: 299 Custom\r\n"},
      {200, "Fine", 299, "Status: 200 OK\r\n"},
      {-1, "Negative", -1, "Status: 200 OK\r\n"},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.phrase + std::string(" ") + std::to_string(c.after));
    RecordingRequest request("HTTP/1.0");
    TCGIXResponse response(request);
    response.SetStatusCode(c.before);
    response.SetStringField(kReasonPhraseField, c.phrase);
    response.SetStatusCode(c.after);
    response.Send();
    EXPECT_TRUE(request.output.starts_with(c.line)) << request.output;
  }
}

TEST(CgiResponse, StatusReasonKnowsThe33Codes) {
  const std::pair<int32_t, const char*> cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "None Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Unless True"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  int known = 0;
  for (int32_t code = -1; code < 1000; ++code) {
    std::string_view expected;
    for (const auto& [known_code, text] : cases) {
      if (known_code == code) expected = text;
    }
    EXPECT_EQ(StatusReason(code), expected) << code;
    if (!StatusReason(code).empty()) ++known;
  }
  EXPECT_EQ(known, 33);
}

TEST(CgiResponse, CustomHeadersAreReplacedInPlaceAndRemovedByAnEmptyValue) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetHeaderValue("Content-Type", "text/html");
  response.SetHeaderValue("X-First", "1");
  response.SetHeaderValue("X-Second", "2");
  response.SetHeaderValue("content-type", "text/plain");  // same name: replaced in place
  response.SetHeaderValue("X-Missing", "");               // nothing to remove
  std::string text = "before\r\n";
  response.CustomHeaderText(text);
  EXPECT_EQ(text,
            "before\r\n"
            "content-type: text/plain\r\n"
            "X-First: 1\r\n"
            "X-Second: 2\r\n");

  response.SetHeaderValue("X-FIRST", "");
  response.SetHeaderValue("CONTENT-TYPE", "");
  response.SetHeaderValue("Content-Type", "");  // already gone
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "X-Second: 2\r\n"
            "\r\n");
}

TEST(CgiResponse, CookieTextCarriesTheAttributesThatAreSet) {
  struct CookieCase {
    TCookie cookie;
    const char* text;
  };
  auto make = [](const char* name, const char* value, const char* domain, const char* path,
                 double expires, bool secure) {
    TCookie cookie;
    cookie.Name = name;
    cookie.Value = value;
    cookie.Domain = domain;
    cookie.Path = path;
    cookie.Expires = expires;
    cookie.Secure = secure;
    return cookie;
  };
  const CookieCase cases[] = {
      {make("kosik", "1", "", "", -1.0, false), "kosik=1"},
      {make("kosik", "1", "shop.test", "/cgi-bin", 46451.5, true),
       "kosik=1; domain=shop.test; path=/cgi-bin; expires=Fri, 05 Mar 2027 12:00:00 GMT; secure"},
      {make("a", "b", "shop.test", "", -1.0, false), "a=b; domain=shop.test"},
      {make("a", "b", "", "/", -1.0, false), "a=b; path=/"},
      {make("a", "b", "", "", -1.0, true), "a=b; secure"},
      {make("a", "b", "", "", 0.0, false), "a=b; expires=Sat, 30 Dec 1899 00:00:00 GMT"},
      {make("a", "b", "", "", -0.5, false), "a=b; expires=Sat, 30 Dec 1899 12:00:00 GMT"},
      {make("a", "b", "", "", -1.5, false), "a=b"},
      {make("a", "", "", "", -1.0, false), "a="},
      {make("", "", "", "", -1.0, false), "="},
      {[&] {
         TCookie cookie = make("v", "1", "", "/cgi-bin/KupecCGI.exe", -1.0, true);
         cookie.HttpOnly = true;
         cookie.SameSite = "Lax";
         return cookie;
       }(),
       "v=1; path=/cgi-bin/KupecCGI.exe; secure; HttpOnly; SameSite=Lax"},
      {[&] {
         TCookie cookie = make("v", "1", "", "", -1.0, false);
         cookie.HttpOnly = true;
         return cookie;
       }(),
       "v=1; HttpOnly"},
  };
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CookieText(c.cookie), c.text);
  }
  EXPECT_EQ(TCookie().Expires, -1.0);
  EXPECT_FALSE(TCookie().Secure);
}

TEST(CgiResponse, HeaderBlockKeepsItsOrderWithEveryFieldSet) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetHeaderValue("X-Custom", "c");
  response.SetStringField(kProtocolVersionField, "never written 0");
  response.SetStringField(2, "never written 2");
  response.SetStringField(4, "never written 4");
  response.SetStringField(kTitleField, "Titul");
  response.SetStringField(kWWWAuthenticateField, "Basic realm=\"shop\"");
  response.SetStringField(kContentVersionField, "1");
  response.SetStringField(kContentEncodingField, "identity");
  response.SetStringField(kContentTypeField, "text/html");
  response.SetStringField(kDerivedFromField, "origin");
  response.SetStringField(kLocationField, "/elsewhere");
  response.SetStringField(kAllowField, "GET, POST");
  response.SetDateField(0, 46451.5);  // never written
  response.SetDateField(kExpiresField, 46451.5);
  response.SetDateField(kLastModifiedField, 40242.25);
  TCookie first;
  first.Name = "one";
  first.Value = "1";
  response.AddCookie(first);
  TCookie second;
  second.Name = "two";
  second.Value = "2";
  second.Secure = true;
  response.AddCookie(second);
  response.SetStatusCode(201);
  response.SetContent("body");
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 201 Created\r\n"
            "Location: /elsewhere\r\n"
            "Allow: GET, POST\r\n"
            "Set-Cookie: one=1\r\n"
            "Set-Cookie: two=2; secure\r\n"
            "Derived-From: origin\r\n"
            "Expires: Fri, 05 Mar 2027 12:00:00 GMT\r\n"
            "Last-Modified: Fri, 05 Mar 2010 06:00:00 GMT\r\n"
            "Title: Titul\r\n"
            "WWW-Authenticate: Basic realm=\"shop\"\r\n"
            "Content-Version: 1\r\n"
            "Content-Encoding: identity\r\n"
            "Content-Type: text/html\r\n"
            "X-Custom: c\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "body");
}

TEST(CgiResponse, DateLinesOnlyForPositiveDates) {
  struct DateCase {
    double expires;
    double last_modified;
    const char* lines;
  };
  const DateCase cases[] = {
      {46451.5, -1.0, "Expires: Fri, 05 Mar 2027 12:00:00 GMT\r\n"},
      {40242.5, -1.0, "Expires: Fri, 05 Mar 2010 12:00:00 GMT\r\n"},
      {-1.0, 46451.5, "Last-Modified: Fri, 05 Mar 2027 12:00:00 GMT\r\n"},
      {46451.5, 46451.5,
       "Expires: Fri, 05 Mar 2027 12:00:00 GMT\r\nLast-Modified: Fri, 05 Mar 2027 12:00:00 "
       "GMT\r\n"},
      {0.0, 0.0, ""},
      {-0.5, -0.25, ""},
      {0.5, -1.0, "Expires: Sat, 30 Dec 1899 12:00:00 GMT\r\n"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.lines);
    RecordingRequest request("HTTP/1.0");
    TCGIXResponse response(request);
    response.SetDateField(kExpiresField, c.expires);
    response.SetDateField(kLastModifiedField, c.last_modified);
    response.Send();
    EXPECT_EQ(request.output, std::string("Status: 200 OK\r\n") + c.lines +
                                  "Content-Type: application/set-payment-initiation\r\n\r\n");
  }
}

TEST(CgiResponse, StreamBodyGoesOutFromItsPositionAndIsFreedAfterSending) {
  bool destroyed = false;
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetContent("text that is not sent");
  auto stream = std::make_unique<TrackedStream>("0123456789", &destroyed);
  stream->SetPosition(4);
  response.SetContentStream(std::move(stream));
  EXPECT_EQ(response.IntegerField(kContentLengthField), 10);
  EXPECT_EQ(response.Content(), "text that is not sent");
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Length: 10\r\n"
            "\r\n"
            "456789");
  EXPECT_EQ(request.text_writes.size(), 1u);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_TRUE(response.IsSent());
}

// A stream that claims 3 GiB: its length is written as it is, not wrapped
// into 32 bits.
class HugeClaimStream : public TStream {
 public:
  long Read(char*, long) override { return 0; }
  long Write(const char*, long) override { return 0; }
  int64_t Size() const override { return int64_t{3} << 30; }
  int64_t Position() const override { return 0; }
  void SetPosition(int64_t) override {}
};

TEST(CgiResponse, ContentLengthBeyondTwoGigabytesIsWrittenInFull) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetContentStream(std::make_unique<HugeClaimStream>());
  EXPECT_EQ(response.IntegerField(kContentLengthField), int64_t{3} << 30);
  EXPECT_NE(response.HeaderBlock().find("Content-Length: 3221225472\r\n"), std::string::npos);
}

TEST(CgiResponse, LargeStreamIsCopiedInPiecesOf8192Bytes) {
  std::string data;
  for (int i = 0; data.size() < 20000; ++i) data += static_cast<char>(i * 7);
  RecordingRequest request("");
  TCGIXResponse response(request);
  response.SetContentStream(std::make_unique<TStringStream>(data));
  response.Send();
  EXPECT_TRUE(request.output == data);
  ASSERT_EQ(request.buffer_writes.size(), 3u);
  EXPECT_EQ(request.buffer_writes[0].size(), 8192u);
  EXPECT_EQ(request.buffer_writes[1].size(), 8192u);
  EXPECT_EQ(request.buffer_writes[2].size(), data.size() - 2 * 8192);
}

TEST(CgiResponse, StreamThatStopsShortEndsTheCopy) {
  bool destroyed = false;
  RecordingRequest request("");
  TCGIXResponse response(request);
  auto stream = std::make_unique<TrackedStream>("abcdef", &destroyed);
  stream->stop_after = 3;
  response.SetContentStream(std::move(stream));
  response.Send();
  EXPECT_EQ(request.output, "abc");
  EXPECT_TRUE(destroyed);
}

TEST(CgiResponse, ContentStreamIsOwnedReplacedAndFreedWithTheResponse) {
  bool first_destroyed = false, second_destroyed = false;
  {
    RecordingRequest request("HTTP/1.0");
    TCGIXResponse response(request);
    auto first = std::make_unique<TrackedStream>("abc", &first_destroyed);
    TrackedStream* first_raw = first.get();
    response.SetContentStream(std::move(first));
    // Handing back the stream already held changes nothing.
    response.SetContentStream(std::unique_ptr<TStream>(first_raw));
    EXPECT_FALSE(first_destroyed);
    EXPECT_EQ(response.ContentStream(), first_raw);
    response.SetContentStream(std::make_unique<TrackedStream>("defgh", &second_destroyed));
    EXPECT_TRUE(first_destroyed);
    EXPECT_EQ(response.IntegerField(kContentLengthField), 5);
    EXPECT_FALSE(second_destroyed);
  }
  EXPECT_TRUE(second_destroyed);
}

TEST(CgiResponse, FailingStreamLeavesTheResponseUnsentAndKeepsTheStream) {
  bool destroyed = false;
  RecordingRequest request("HTTP/1.0");
  auto response = std::make_unique<TCGIXResponse>(request);
  auto stream = std::make_unique<TrackedStream>("abc", &destroyed);
  stream->fail_reads = true;
  response->SetContentStream(std::move(stream));
  EXPECT_THROW(response->Send(), EReadError);
  EXPECT_FALSE(response->IsSent());
  EXPECT_FALSE(destroyed);
  EXPECT_NE(response->ContentStream(), nullptr);
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Length: 3\r\n"
            "\r\n");
  response.reset();
  EXPECT_TRUE(destroyed);
}

TEST(CgiResponse, RedirectPageIs145BytesPlusTheTarget) {
  const std::string targets[] = {"", "/Uspech", "http://shop.test/cgi-bin/KupecCGI.exe/Uspech",
                                 "/a?b=\"<c>\"&d"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    RecordingRequest request("HTTP/1.0");
    TCGIXResponse response(request);
    response.Redirect(target);
    const std::string page =
        "<html><title>Document Moved 302</title>\r\n"
        "<body><h1>Object Moved</h1><hr>\r\n"
        "This Object may be found <a HREF=\"" +
        target +
        "\">here.</a><br>\r\n"
        "<br></body></html>\r\n";
    EXPECT_EQ(page.size(), 145 + target.size());
    const std::string header = "Status: 302 Moved Temporarily\r\n" +
                               (target.empty() ? "" : "Location: " + target + "\r\n") +
                               "Content-Type: text/html\r\n"
                               "Content-Length: " +
                               Digits(145 + target.size()) + "\r\n\r\n";
    EXPECT_EQ(request.text_writes, (std::vector<std::string>{header, page}));
    EXPECT_TRUE(response.IsSent());
    EXPECT_EQ(response.StatusCode(), 302);
  }
}

TEST(CgiResponse, RedirectKeepsCustomHeadersAndCookiesAndSendsEvenWhenSent) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetHeaderValue("Content-Type", "text/html");
  TCookie cookie;
  cookie.Name = "k";
  cookie.Value = "v";
  response.AddCookie(cookie);
  response.SetContent("first");
  response.Send();
  request.output.clear();
  response.Redirect("/x");
  EXPECT_EQ(request.output,
            "Status: 302 Moved Temporarily\r\n"
            "Location: /x\r\n"
            "Set-Cookie: k=v\r\n"
            "Content-Type: text/html\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 147\r\n"
            "\r\n"
            "<html><title>Document Moved 302</title>\r\n"
            "<body><h1>Object Moved</h1><hr>\r\n"
            "This Object may be found <a HREF=\"/x\">here.</a><br>\r\n"
            "<br></body></html>\r\n");
}

TEST(CgiResponse, SendTwiceWritesEverythingTwice) {
  RecordingRequest request("HTTP/1.0");
  TCGIXResponse response(request);
  response.SetContent("abc");
  response.Send();
  response.Send();
  const std::string once =
      "Status: 200 OK\r\n"
      "Content-Type: application/set-payment-initiation\r\n"
      "Content-Length: 3\r\n"
      "\r\n"
      "abc";
  EXPECT_EQ(request.output, once + once);
  EXPECT_EQ(request.text_writes.size(), 4u);
}

TEST(CgiResponse, WinCgiResponseComposesAlike) {
  RecordingRequest request("HTTP/1.0");
  TWinCGIXResponse response(request);
  response.SetHeaderValue("Content-Type", "text/html");
  response.SetContent("abc");
  response.Send();
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 3\r\n"
            "\r\n"
            "abc");
}

TEST(CgiResponse, SendThroughTheCgiRequestWritesToStandardOutput) {
  testing::ScopedCgiEnvironment environment;
  environment.Set("SERVER_PROTOCOL", "HTTP/1.0");
  testing::StandardInputFeed input("");
  TCGIXRequest request;
  TCGIXResponse response(request);
  response.SetHeaderValue("Content-Type", "text/html");
  const std::string page("<p>\x9A\xED\0</p>\r\n", 12);
  response.SetContent(page);
  testing::StandardOutputCapture output;
  response.Send();
  std::string bytes = output.Finish();
  EXPECT_EQ(bytes,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 12\r\n"
            "\r\n" +
                page);
}

}  // namespace
}  // namespace kupec
