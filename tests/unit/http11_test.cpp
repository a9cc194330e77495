// HTTP/1.1 requests as the HTTP/1.0 requests they stand for: the version, the
// fields of the client's connection left out, the URL's host in Host.
#include "http11.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Downgraded(const std::string& head) {
  std::string out(downgraded_size(head), '\0');
  out.resize(downgrade_request(head, out.data()));
  return out;
}

TEST(Http11, ARequestBecomesTheHttp10RequestItStandsFor) {
  const struct {
    std::string request;
    std::string forwarded;
  } cases[] = {
      // curl's own request: Host agrees, Proxy-Connection goes.
      {"GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\nUser-Agent: c/8\r\nAccept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n",
       "GET http://h.test/a HTTP/1.0\r\nHost: h.test\r\nUser-Agent: c/8\r\nAccept: */*\r\n\r\n"},
      // Every hop-by-hop field, and those that Connection names, in any case.
      {"GET http://h.test/ HTTP/1.1\nconnection: close, X-Hop\nKeep-Alive: 5\nTE: trailers\n"
       "Upgrade: h2c\nExpect: 100-continue\nx-hop: 1\nX-Kept: 2\n\n",
       "GET http://h.test/ HTTP/1.0\r\nX-Kept: 2\r\n\r\n"},
      // A Host that names another host is replaced by the URL's (its port kept).
      {"GET http://h.test:8080/ HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "GET http://h.test:8080/ HTTP/1.0\r\nHost: h.test:8080\r\n\r\n"},
      {"GET http://H.Test/ HTTP/1.1\r\nHost: h.test:80\r\n\r\n",
       "GET http://H.Test/ HTTP/1.0\r\nHost: h.test:80\r\n\r\n"},
      // Several Host fields: one goes, the URL's when any names another host.
      {"GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\nHost: evil.test\r\n\r\n",
       "GET http://h.test/ HTTP/1.0\r\nHost: h.test\r\n\r\n"},
      // Folds are read as blanks.
      {"GET http://h/ HTTP/1.1\r\nX-Long: a,\r\n b\r\n\r\n",
       "GET http://h/ HTTP/1.0\r\nX-Long: a,   b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_http11_request(c.request)) << c.request;
    EXPECT_EQ(Downgraded(c.request), c.forwarded) << c.request;
  }
  EXPECT_FALSE(is_http11_request("GET http://h/ HTTP/1.0\r\n\r\n"));
  EXPECT_FALSE(is_http11_request("GET http://h/ HTTP/1.10\r\n\r\n"));
}

TEST(Http11, ATransferEncodingIsWhatHttp10CannotForward) {
  EXPECT_TRUE(
      declares_transfer_encoding("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_TRUE(declares_transfer_encoding("GET http://h/ HTTP/1.1\ntransfer-encoding: gzip\n\n"));
  EXPECT_FALSE(declares_transfer_encoding("GET http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
}

// The room it asks for holds the worst block: many short fields, bare line feeds.
TEST(Http11, TheRoomItAsksForIsEnough) {
  std::string head = "GET http://a-long-host-name.test:8080/ HTTP/1.1\n";
  for (int i = 0; i < 200; ++i) head += "a:\nHost:x\n";
  head += "\n";
  EXPECT_LE(Downgraded(head).size(), downgraded_size(head));
}

}  // namespace
