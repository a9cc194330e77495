// fixed_replies.h - the replies that the proxy itself gives, byte for byte.
//
// Each is a whole HTTP/1.0 response with the same header lines and a small HTML body
// whose length its Content-Length gives; none is ever cached. The dispatcher gives
// them to requests it cannot fetch, and the fetch gives the 503 in place of an
// origin that says nothing.
//
// Thread safety: constants.
#pragma once

#include <string_view>

// The name the proxy shows for itself in its fixed replies.
#define VISIBLE_HOST "cache-proxy"

#define FIXED_REPLY_WITH(status, length, error, body) \
  "HTTP/1.0 " status                                  \
  "\r\n"                                              \
  "Server: vorel/3.0.STABLE8\r\n"                     \
  "Mime-Version: 1.0\r\n"                             \
  "Date: Sun, 23 Oct 2011 14:23:28 GMT\r\n"           \
  "Content-Type: text/html\r\n"                       \
  "Content-Length: " length                           \
  "\r\n"                                              \
  "Expires: Sun, 23 Oct 2011 14:23:28 GMT\r\n"        \
  "X-Vorel-Error: " error                             \
  "\r\n"                                              \
  "X-Cache: MISS from " VISIBLE_HOST                  \
  "\r\n"                                              \
  "X-Cache-Lookup: MISS from " VISIBLE_HOST           \
  ":2000\r\n"                                         \
  "Via: 1.0 " VISIBLE_HOST                            \
  " (vorel/3.0.STABLE8)\r\n"                          \
  "Proxy-Connection: close\r\n"                       \
  "\r\n" body
#define FIXED_REPLY(status, length, body) FIXED_REPLY_WITH(status, length, "ERR_DNS_FAIL 0", body)

inline constexpr std::string_view kReply405 =
    FIXED_REPLY("405 Method not allowed", "70",
                " <html><head><title>Ololo</title></head><body>BAD METHOD</body></html>");
inline constexpr std::string_view kReply505 =
    FIXED_REPLY("505 HTTP Version not supported", "80",
                " <html><head><title>Ololo</title></head><body>BAD PROTOCOL VERSION</body></html>");
inline constexpr std::string_view kReply503 = FIXED_REPLY(
    "503 Service Unavailable", "92",
    " <html><head><title>Ololo</title></head><body>URL which You input is not exist</body></html>");
// For an HTTP/1.1 request (--http11) whose body is sent with a Transfer-Encoding,
// which HTTP/1.0 cannot forward.
inline constexpr std::string_view kReply411 =
    FIXED_REPLY("411 Length Required", "75",
                " <html><head><title>Ololo</title></head><body>LENGTH REQUIRED</body></html>");
// For a client that may not use the proxy, or a destination it may not reach.
inline constexpr std::string_view kReply403 =
    FIXED_REPLY_WITH("403 Forbidden", "73", "ERR_ACCESS_DENIED 0",
                     " <html><head><title>Ololo</title></head><body>ACCESS DENIED</body></html>");
