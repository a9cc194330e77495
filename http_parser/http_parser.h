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
// A ResponseCodeScan is a plain value, used by one thread at a time.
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
// The text is read by ResponseCodeScan below, with a zero byte for its end.
int32_t http_parser_get_response_code(const char* text) noexcept;

// The grammar of that number, one byte at a time: the one definition of it, used by
// http_parser_get_response_code on a whole text and by the fetch on a response that
// arrives in stretches (response_reader.h), which must agree on every text. Bytes
// up to the first space are passed over, and a zero byte among them means the text
// holds no space; after the space come any of tab, LF, VT, FF, CR, one optional
// sign, then decimal digits. A zero byte, the next space or any other byte ends the
// number there. The number is accumulated as a negative value, so that INT32_MIN is
// reachable without overflow, and saturates once it leaves the range of int32_t.
struct ResponseCodeScan {
  enum Phase : uint8_t {
    kToken,   // before the first space
    kBlanks,  // after it, before a sign or a digit
    kSign,    // after the sign
    kDigits,  // inside the digits
    kEnded,   // a byte that cannot continue the number has come: the code is known
    kNoCode,  // a zero byte came before the first space: the text holds no code
  };
  Phase phase = kToken;
  bool negative = false;   // the sign was '-'
  bool saturated = false;  // the digits so far are out of int32_t's range: the value is final
  int64_t value = 0;       // minus the digits' value so far (while not saturated)

  // Whether the value can no longer change: the number has ended, or it has
  // saturated (later digits make no difference, so a whole-text reader stops there).
  bool known() const noexcept { return phase >= kEnded || saturated; }
};

// Feeds the next byte of the text to the scan. Gives whether the byte was part of
// the text before the code or of the number (true), or was the one that ended it
// or showed that there is none (false, and phase is then kEnded or kNoCode, and
// stays so whatever comes after).
inline bool response_code_step(ResponseCodeScan* scan, char byte) noexcept {
  const bool digit = byte >= '0' && byte <= '9';
  switch (scan->phase) {
    case ResponseCodeScan::kToken:
      if (byte == ' ') {
        scan->phase = ResponseCodeScan::kBlanks;
      } else if (byte == '\0') {
        scan->phase = ResponseCodeScan::kNoCode;
        return false;
      }
      return true;
    case ResponseCodeScan::kBlanks:
      if (byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r') return true;
      if (byte == '+' || byte == '-') {
        scan->negative = byte == '-';
        scan->phase = ResponseCodeScan::kSign;
        return true;
      }
      break;
    case ResponseCodeScan::kSign:
    case ResponseCodeScan::kDigits:
      break;
    case ResponseCodeScan::kEnded:
    case ResponseCodeScan::kNoCode:
      return false;
  }
  if (!digit) {
    scan->phase = ResponseCodeScan::kEnded;
    return false;
  }
  scan->phase = ResponseCodeScan::kDigits;
  if (!scan->saturated) {
    scan->value = scan->value * 10 - (byte - '0');
    scan->saturated = scan->value < INT32_MIN;
  }
  return true;
}

// The code that the bytes fed so far give if the text ended after them (the end
// counting as a zero byte): -1 before the first space or when there is none; 0
// when no digit followed it; else the number, saturated to INT32_MAX or INT32_MIN.
inline int32_t response_code_value(const ResponseCodeScan& scan) noexcept {
  if (scan.phase == ResponseCodeScan::kToken || scan.phase == ResponseCodeScan::kNoCode) return -1;
  if (scan.saturated) return scan.negative ? INT32_MIN : INT32_MAX;
  if (scan.negative) return static_cast<int32_t>(scan.value);
  return scan.value < -INT32_MAX ? INT32_MAX : static_cast<int32_t>(-scan.value);
}

// The text of a field for printing; absent fields print as "(null)".
inline const char* http_field_text(const HttpField& field) noexcept {
  return field ? field->c_str() : "(null)";
}
