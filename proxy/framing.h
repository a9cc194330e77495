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
  int32_t matched = 0;  // bytes of the terminator matched at the end of those bytes
  int32_t end = -1;     // offset just past the first CR LF CR LF; -1 until found
};

// Feeds the next size bytes of the message. Gives how many of them belong to the
// header block, CR LF CR LF included, once this call has found its end (head->end is
// then set and later calls give -1); -1 while it has not been found.
int32_t feed_header_end(HeaderEnd* head, const char* bytes, int32_t size);

// The same for a response, whose lines may also end in a bare LF, as origins send
// them and as recipients take them: the block ends at the first LF that is followed
// by an LF or by CR LF (so at CR LF CR LF, LF LF, LF CR LF and CR LF LF alike). A
// HeaderEnd is fed by one of the two functions only.
int32_t feed_response_header_end(HeaderEnd* head, const char* bytes, int32_t size);

// What declared_content_length gives besides a length: no Content-Length at all (or
// a Transfer-Encoding, which makes the length not the body's), and a Content-Length
// that is not one valid number, so that nobody can tell where the body ends.
constexpr int64_t kNoLength = -1;
constexpr int64_t kInvalidLength = -2;

// The body length that a header block declares with Content-Length: one value of
// decimal digits that fits in 63 bits, given once, repeated in a comma-separated
// list (5, 5) or in several fields, always the same. kInvalidLength when a value is
// anything else (signs, other characters, empty, too large), when values disagree,
// when the field is folded onto a next line, and when a blank stands between the
// field's name and its colon. kNoLength when there is none, and when a
// Transfer-Encoding header is present. head holds the whole block, start line
// included; it is read as raw bytes.
int64_t declared_content_length(const char* head, int32_t size);

// Whether a header block's Connection fields name the keep-alive option (in any
// case, among other options): a response that says so comes from an origin that
// will keep its connection open after it. head as for declared_content_length.
bool declares_keep_alive(const char* head, int32_t size);

// Whether a response with this status code carries a body: all but 1xx, 204, 304.
bool status_carries_body(int32_t code);
