// http11.h - HTTP/1.1 requests answered as an HTTP/1.0 proxy answers them
// (--http11).
//
// A recipient may answer a request with the highest version it conforms to: an
// HTTP/1.1 request is forwarded as the HTTP/1.0 request it stands for, and what the
// origin answers it is relayed and kept as for any HTTP/1.0 client, so that a page
// fetched for one kind of client serves the other. The forwarded request has the
// version 1.0 in its request line, none of the fields that belong to the client's
// connection alone (Connection and the fields it names, Keep-Alive,
// Proxy-Connection, TE, Upgrade, Expect), and one Host field at most: the URL's host
// when one of the client's names another. A body sent chunked has no HTTP/1.0 form:
// such a request gets the 411 reply.
//
// Header blocks are given whole, request line included, up to and including the
// blank line, as raw bytes; line ends may be CR LF or a bare LF.
//
// Thread safety: pure functions of their arguments; they allocate nothing and
// cannot fail.
#pragma once

#include <cstddef>
#include <string_view>

// Whether a request's request line names version 1.1 ("HTTP/1.1" at its end).
bool is_http11_request(std::string_view request_head) noexcept;

// Whether a request declares a Transfer-Encoding for its body (chunked): one that
// HTTP/1.0 cannot carry.
bool declares_transfer_encoding(std::string_view request_head) noexcept;

// The HTTP/1.0 header block that an HTTP/1.1 request's stands for (above), with
// CR LF line ends and folds read as blanks. Written at out, which must have room
// for downgraded_size(request_head) bytes; gives the bytes written.
size_t downgrade_request(std::string_view request_head, char* out) noexcept;

// The room that downgrade_request may need: every field written out, each with at
// most three bytes more than it had (no more than twice the block), and the URL's
// host, once, in place of a Host field's value.
constexpr size_t downgraded_size(std::string_view request_head) {
  return 3 * request_head.size() + 64;
}
