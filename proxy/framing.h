// framing.h - where an HTTP message's header block ends and how long its body is.
//
// Both the client's request and the origin's response arrive in small stretches, so
// the blank line that ends the header block is searched for as the bytes come: each
// byte is looked at once, a terminator split over two stretches is found, and the
// cost of a message never grows with the number of stretches it came in.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <cstdint>

// The search for the first CR LF CR LF of a message.
struct HeaderEnd {
  int32_t seen = 0;     // bytes of the message fed so far
  int32_t matched = 0;  // bytes of "\r\n\r\n" matched at the end of those bytes
  int32_t end = -1;     // offset just past the first CR LF CR LF; -1 until found
};

// Feeds the next size bytes of the message. Gives how many of them belong to the
// header block, CR LF CR LF included, once this call has found its end (head->end is
// then set and later calls give -1); -1 while it has not been found.
int32_t feed_header_end(HeaderEnd* head, const char* bytes, int32_t size);

// The body length that a header block declares with Content-Length: one value of
// decimal digits, or several equal ones. -1 when there is none, when one is not
// plain digits, when values disagree, when it does not fit in 63 bits, and when a
// Transfer-Encoding header is present (the length is then not the body's). head
// holds the whole block, start line included; it is read as raw bytes.
int64_t declared_content_length(const char* head, int32_t size);

// Whether a response with this status code carries a body: all but 1xx, 204, 304.
bool status_carries_body(int32_t code);
