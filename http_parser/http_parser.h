// http_parser.h - cuts single fields out of HTTP text.
//
// Each function makes one plain forward search for the first occurrence of fixed
// delimiters over the whole zero-terminated text and copies out the bytes between
// them. Nothing is trimmed, validated or case-folded, and a search is not limited to
// the first line: on a full request it may reach into the header lines.
//
// A text result owns its bytes (std::optional<std::string>): it is released exactly
// once, by its destructor. std::nullopt is the absent result, given when a delimiter
// is missing and when memory for the result cannot be had; no exception escapes.
//
// Thread safety: no shared state; the caller keeps the text unchanged during a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

using HttpField = std::optional<std::string>;

// The bytes before the first space. Absent when the text holds no space.
HttpField http_parser_get_method(const char* text) noexcept;

// The bytes between the first and the second space. Absent when either is missing.
HttpField http_parser_get_url(const char* text) noexcept;

// The bytes from after the first "HTTP/" up to the first CR LF of the whole text.
// Absent when either is missing, or when that CR LF lies before the "HTTP/".
HttpField http_parser_get_protocol_version(const char* text) noexcept;

// The bytes after the first "://" up to the next "/", or to the end of the text.
// Absent when the text holds no "://".
HttpField http_parser_get_host_name(const char* text) noexcept;

// The number in the token between the first space and the next space (or the end of
// the text), read like atoi: leading white space, one optional sign, decimal digits.
// -1 when the text holds no space; 0 for a token without digits. A value outside the
// range of int32_t saturates to INT32_MAX or INT32_MIN, so an over-long number can
// never wrap around into a real code such as 200. Its cost depends only on the
// first token and on the part of the second that the number takes, not on the length
// of the text: it reads no byte past the first one that cannot continue the number.
int32_t http_parser_get_response_code(const char* text) noexcept;

// The text of a field for printing; absent fields print as "(null)".
inline const char* http_field_text(const HttpField& field) noexcept {
  return field ? field->c_str() : "(null)";
}
