#include "wardel/src/http_head.h"

#include <gtest/gtest.h>

namespace drovar::wardel {
namespace {

TEST(HttpHead, HeadEnd) {
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\nHost: a\n\nbody"), 24u);
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\nHost: a\r\n"));
}

// The request, or the refusal, a head comes to.
std::variant<ProxyTarget, Refusal> target_of(const char* head) {
  auto parsed = parse_request_head(head);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return *refusal;
  return proxy_target(std::get<RequestHead>(parsed));
}

TEST(HttpHead, ProxyTargets) {
  struct Case {
    const char* head;
    bool tunnel;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"GET http://example.org/a?b=1 HTTP/1.1\r\nHost: example.org\r\n\r\n", false, "example.org",
       80, "/a?b=1"},
      {"GET http://127.0.0.1:8080 HTTP/1.0\r\n\r\n", false, "127.0.0.1", 8080, "/"},
      {"POST HTTP://[::1]:9/x#frag HTTP/1.1\r\n\r\n", false, "::1", 9, "/x"},
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", true, "example.org",
       443, ""},
      {"CONNECT [::1]:22 HTTP/1.1\r\n\r\n", true, "::1", 22, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto target = target_of(c.head);
    ASSERT_TRUE(std::holds_alternative<ProxyTarget>(target)) << std::get<Refusal>(target).reason;
    const auto& t = std::get<ProxyTarget>(target);
    EXPECT_EQ(t.tunnel, c.tunnel);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
  }
}

TEST(HttpHead, RefusedRequests) {
  struct Case {
    const char* head;
    int status;
  };
  const Case cases[] = {
      {"\x16\x03\x01garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                     // origin-form: not a proxy request
      {"GET https://example.org/ HTTP/1.1\r\n\r\n", 400},  // TLS goes through CONNECT
      {"GET ftp://example.org/ HTTP/1.1\r\n\r\n", 400},
      {"CONNECT example.org HTTP/1.1\r\n\r\n", 400},
      {"CONNECT example.org:0 HTTP/1.1\r\n\r\n", 400},
      {"CONNECT example.org:70000 HTTP/1.1\r\n\r\n", 400},
      {"GET http://user:pw@example.org/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://exa mple.org/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://example.org/ HTTP/2.0\r\n\r\n", 505},
      {"GET http://example.org/ SPDY\r\n\r\n", 400},
      {"GET http://example.org/ HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET http://example.org/ HTTP/1.1\r\n folded: x\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto target = target_of(c.head);
    ASSERT_TRUE(std::holds_alternative<Refusal>(target));
    EXPECT_EQ(std::get<Refusal>(target).status, c.status);
  }
}

TEST(HttpHead, UpstreamHeadDropsProxyHeadersAndClosesAfterOneExchange) {
  auto request = std::get<RequestHead>(parse_request_head(
      "GET http://h:81/p HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eA==\r\nConnection: keep-alive\r\n\r\n"));
  auto target = std::get<ProxyTarget>(proxy_target(request));
  EXPECT_EQ(upstream_request_head(request, target),
            "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: h:81\r\nConnection: close\r\n\r\n");
}

TEST(HttpHead, ResponseStatusAndErrors) {
  EXPECT_EQ(response_status("HTTP/1.1 206 Partial Content\r\n"), 206);
  EXPECT_EQ(response_status("HTTP/1.0 404\r\n"), 404);
  EXPECT_FALSE(response_status("SSH-2.0-OpenSSH\r\n"));
  EXPECT_FALSE(response_status("HTTP/1.1 abc\r\n"));
  EXPECT_EQ(error_response(502, "cannot connect"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\ncannot connect\n");
}

}  // namespace
}  // namespace drovar::wardel

namespace drovar::wardel {
namespace {

TEST(ProxyAuthorization, Base64OfTheCredentialAndItsCheck) {
  // The standard base64 vectors, padding included.
  const std::pair<const char*, const char*> vectors[] = {
      {"", "Basic "},
      {"f", "Basic Zg=="},
      {"fo", "Basic Zm8="},
      {"foo", "Basic Zm9v"},
      {"foob", "Basic Zm9vYg=="},
      {"fooba", "Basic Zm9vYmE="},
      {"foobar", "Basic Zm9vYmFy"},
      {"run:secret", "Basic cnVuOnNlY3JldA=="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(basic_proxy_authorization(plain), encoded) << plain;
  }
  RequestHead with{
      "GET", "http://x/", "HTTP/1.1", {{"proxy-authorization", "basic cnVuOnNlY3JldA=="}}};
  RequestHead wrong{
      "GET", "http://x/", "HTTP/1.1", {{"Proxy-Authorization", "Basic cnVuOnNlY3JldA"}}};
  RequestHead none{"GET", "http://x/", "HTTP/1.1", {{"Authorization", "Basic cnVuOnNlY3JldA=="}}};
  const std::string expected = basic_proxy_authorization("run:secret");
  EXPECT_TRUE(proxy_authorized(with, expected));
  EXPECT_FALSE(proxy_authorized(wrong, expected));
  EXPECT_FALSE(proxy_authorized(none, expected));
}

}  // namespace
}  // namespace drovar::wardel
