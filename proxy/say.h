// say.h - everything the proxy says: the trace on standard output, and its error
// lines on standard error.
//
// Each call formats its text and hands it to the kernel with write(2) at once, with
// no stdio buffer and no stdio lock: a line reaches a pipe or a file when it
// happens, and threads that speak at the same moment do not queue behind one
// another's system calls. The text of one call is written in one piece whenever the
// kernel allows (pipes guarantee it up to PIPE_BUF bytes). Nothing else in the proxy
// writes to standard output or standard error.
//
// Text that a client or an origin controls (a URL, a host, a method, a version) is
// said through Printable or printable(), so that it can never put a line of its own
// into the trace or move the terminal's cursor.
//
// Thread safety: every function here may be called by any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Writes size bytes to fd in as many calls as it takes; bytes that cannot be written
// are dropped (a diagnostic or a log line is never worth stopping for).
void write_all(int fd, const char* text, size_t size);

// The trace, on standard output. printf-style: writes the formatted text as it is
// (add "\n" for a line).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// puts-style: writes text and a newline to the trace.
void trace_line(const char* text);

// An error line, on standard error: the formatted text as it is (add "\n").
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An error line in perror's form: what, a colon, a blank, the system's text for the
// error number err (errno when none is given; read before anything can change it)
// and a newline, on standard error.
void say_perror(const char* what, int err);
void say_perror(const char* what);

// Escaping of outside text. An ASCII byte is escaped when an EscapeSet holds it:
// every set holds the control bytes (0x00-0x1f and 0x7f), and a set may add others;
// the trace's own set adds '\', so that a client cannot type a "\x0a" of its own
// that reads as an escaped line feed. A byte from 0x80 on is kept as it is only as
// part of a well-formed UTF-8 sequence (the shortest form, no surrogate, at most
// U+10FFFF), kept whole, of a code point other than the C1 controls U+0080-U+009F
// and the line and paragraph separators U+2028 and U+2029, so that UTF-8 text stays
// readable ("caf\xc3\xa9" stays); every other byte from 0x80 on is escaped, each
// byte of such a C1 or separator sequence included, and so are raw C1 bytes (0x9b
// is an 8-bit terminal's CSI), lone continuation bytes, cut-short sequences,
// overlong forms and the bytes 0xf5-0xff. An escaped byte becomes \xNN with two
// lowercase hex digits: a line feed reads \x0a, the NEL U+0085 reads \xc2\x85.

// The ASCII bytes that are escaped: the control bytes, and those of also. Bytes of
// also from 0x80 on are no part of it: the UTF-8 rule above decides those.
class EscapeSet {
 public:
  constexpr explicit EscapeSet(std::string_view also = {}) {
    for (int c = 0; c < 0x20; ++c) add(static_cast<unsigned char>(c));
    add(0x7f);
    for (const char c : also) add(static_cast<unsigned char>(c));
  }
  constexpr bool has(unsigned char c) const {
    return c < 0x80 && (bits_[c >> 6] >> (c & 63) & 1) != 0;
  }

 private:
  constexpr void add(unsigned char c) {
    if (c < 0x80) bits_[c >> 6] |= uint64_t{1} << (c & 63);
  }
  uint64_t bits_[2] = {};
};

// The trace's set: the control bytes and '\'.
inline constexpr EscapeSet kTraceEscapes{"\\"};

// The size of text once escaped.
size_t printable_size(std::string_view text, const EscapeSet& set = kTraceEscapes);

// Writes text escaped to out, which has room for printable_size(text, set) bytes;
// gives the end of what it wrote. Writes no terminating zero.
char* write_printable(std::string_view text, char* out, const EscapeSet& set = kTraceEscapes);

// text escaped with the trace's set, as a string. Throws std::bad_alloc when there is
// no memory for it.
std::string printable(std::string_view text);

// text escaped with the trace's set, for an argument of trace, with no exception
// and, for text up to kInPlace bytes once escaped, no allocation:
//   trace("url = %s\n", Printable(url).c_str());
// A longer text is escaped on the heap; if that allocation fails, c_str() gives the
// start of the escaped text that fits in place, followed by "...": it is cut before
// an escape or a kept UTF-8 sequence that would not fit whole. A null text
// reads "(null)", as printf prints it.
class Printable {
 public:
  static constexpr size_t kInPlace = 255;
  explicit Printable(std::string_view text);
  explicit Printable(const char* text);
  ~Printable();
  Printable(const Printable&) = delete;
  Printable& operator=(const Printable&) = delete;
  const char* c_str() const { return text_; }

 private:
  char in_place_[kInPlace + 1];
  char* heap_ = nullptr;
  const char* text_;
};
