// Outside text made safe for the trace: control bytes, '\' and every byte from 0x80
// on that is not part of readable UTF-8 escaped, all else unchanged.
#include "say.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "alloc_failure.h"

namespace {

TEST(Printable, EscapesWhatCouldBreakALineOrMoveTheCursorAndNothingElse) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"http://a/x?y=1&z=%20", "http://a/x?y=1&z=%20"},
      {"a\nb", "a\\x0ab"},
      {"\r\n", "\\x0d\\x0a"},
      {std::string("\0", 1), "\\x00"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x7f", "\\x7f"},
      {"\t", "\\x09"},
      {"\x1b[2J", "\\x1b[2J"},
      {" !~\"\\", " !~\"\\x5c"},  // printable ASCII, the blank included, stays; '\' does not
      // '\' is escaped, so that a typed "\x0a" does not read as an escaped line feed
      {"\\x0a", "\\x5cx0a"},
      {"a\\\\b", "a\\x5c\\x5cb"},
      // UTF-8 stays readable: sequences of 2, 3 and 4 bytes, at the edges of each length
      // and about the surrogates, and the first code points after C1 and after U+2029
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc2\xa0\xdf\xbf", "\xc2\xa0\xdf\xbf"},
      {"\xe2\x82\xac \xe0\xa0\x80\xef\xbf\xbf", "\xe2\x82\xac \xe0\xa0\x80\xef\xbf\xbf"},
      {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"\xf0\x9f\x98\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xf0\x9f\x98\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      // C1 controls, raw (0x9b is an 8-bit terminal's CSI) and as UTF-8 (U+009B is CSI,
      // U+0085 NEL): every byte escaped
      {"\x80\x85\x9b[2J\x9f", "\\x80\\x85\\x9b[2J\\x9f"},
      {"\xc2\x80\xc2\x85\xc2\x9b[2J\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9b[2J\\xc2\\x9f"},
      // the line and paragraph separators U+2028 and U+2029
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      // overlong forms, surrogates and code points past U+10FFFF
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
      {"\xe0\x80\xaf\xe0\x9f\xbf", "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"},
      {"\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf", "\\xf0\\x80\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // sequences cut short: at the end, before ASCII, before a sequence that is kept
      {"caf\xc3", "caf\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"\xe2\x82z", "\\xe2\\x82z"},
      {"\xf0\x9f\xc3\xa9", "\\xf0\\x9f\xc3\xa9"},
      // lone continuation bytes, and bytes that never start a sequence
      {"a\xbf"
       "b\x80",
       "a\\xbfb\\x80"},
      {"\xc3\xa9\xa9", "\xc3\xa9\\xa9"},
      {"\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
      {"url\nGET(page from cache)\n", "url\\x0aGET(page from cache)\\x0a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown);
    EXPECT_EQ(printable_size(c.text), c.shown.size());
    EXPECT_STREQ(Printable(c.text).c_str(), c.shown.c_str());
  }
  EXPECT_STREQ(Printable(static_cast<const char*>(nullptr)).c_str(), "(null)");
}

TEST(Printable, EscapesTheBytesAskedForToo) {
  const std::string text = "a \"b\"\\\n";
  const EscapeSet also("\" \\");
  std::string out(printable_size(text, also), '?');
  const char* end = write_printable(text, out.data(), also);
  EXPECT_EQ(end, out.data() + out.size());
  EXPECT_EQ(out, "a\\x20\\x22b\\x22\\x5c\\x0a");
  EXPECT_EQ(printable(text), "a \"b\"\\x5c\\x0a") << "the trace's own: control bytes and '\\'";
}

// shown with each \xNN turned back into its byte; "?" when a '\' of shown starts none.
std::string Unescape(std::string_view shown) {
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      text += shown[i];
      continue;
    }
    if (shown.size() - i < 4 || shown[i + 1] != 'x') return "?";
    text += static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16));
    i += 3;
  }
  return text;
}

// Whether shown holds nothing but printable ASCII and UTF-8 sequences of code points
// that a terminal shows: well-formed, in the shortest form, no surrogate, at most
// U+10FFFF, neither a C1 control nor U+2028 or U+2029.
bool Readable(std::string_view shown) {
  for (size_t i = 0; i < shown.size();) {
    const auto lead = static_cast<unsigned char>(shown[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    }
    const size_t length = lead >= 0xf8   ? 0
                          : lead >= 0xf0 ? 4
                          : lead >= 0xe0 ? 3
                          : lead >= 0xc0 ? 2
                                         : 0;
    if (length == 0 || shown.size() - i < length) return false;
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(shown[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code <= 0x9f || code == 0x2028 || code == 0x2029) {
      return false;
    }
    i += length;
  }
  return true;
}

// What goes wrong with text escaped, or "" when nothing does: the escaped text must
// be readable and give text back, change nothing of a readable text without a '\',
// and be as long as printable_size says, with the trace's set and with another.
std::string FaultOf(const std::string& text) {
  char out[64];
  const std::string shown(out, write_printable(text, out));
  if (printable_size(text) != shown.size()) return "printable_size";
  if (!Readable(shown)) return "not readable: " + shown;
  if (Unescape(shown) != text) return "does not give the text back: " + shown;
  if (Readable(text) && text.find('\\') == std::string::npos && shown != text) {
    return "escapes readable text: " + shown;
  }
  const EscapeSet blanks(" \\");
  const std::string fielded(out, write_printable(text, out, blanks));
  if (printable_size(text, blanks) != fielded.size()) return "printable_size, another set";
  if (Unescape(fielded) != text) return "another set does not give the text back: " + fielded;
  return "";
}

TEST(Printable, EveryShortTextComesOutReadableAndGivesItselfBack) {
  std::string fault;
  const auto check = [&fault](std::initializer_list<int> bytes) {
    std::string text;
    for (const int b : bytes) text += static_cast<char>(b);
    fault = FaultOf(text);
    if (!fault.empty()) ADD_FAILURE() << printable(text) << ": " << fault;
    return fault.empty();
  };
  // Every text of one and two bytes; of three, those that begin with the lead byte of
  // a longer sequence; of four, those that could be one, with a last byte at and
  // past the edges of the continuation bytes.
  for (int a = 0; a < 256; ++a) {
    if (!check({a})) return;
    for (int b = 0; b < 256; ++b) {
      if (!check({a, b})) return;
    }
  }
  for (int a = 0xe0; a <= 0xf4; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        if (!check({a, b, c})) return;
      }
    }
  }
  for (int a = 0xf0; a <= 0xf4; ++a) {
    for (int b = 0x80; b <= 0xbf; ++b) {
      for (int c = 0x80; c <= 0xbf; ++c) {
        for (const int d : {0x7f, 0x80, 0xbf, 0xc0}) {
          if (!check({a, b, c, d})) return;
        }
      }
    }
  }
}

std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(Printable, LongTextGoesToTheHeapOrIsCutWithoutAnException) {
  const std::string text = std::string(200, 'a') + std::string(100, '\n');
  EXPECT_STREQ(Printable(text).c_str(), (std::string(200, 'a') + Repeat("\\x0a", 100)).c_str());
  AllocFailure fail(AllocKind::kMalloc);
  const Printable cut(text);
  EXPECT_EQ(fail.failed(), 1);
  // What fits in place (252 bytes here), with no escape cut in two, then "...".
  EXPECT_EQ(std::string(cut.c_str()), std::string(200, 'a') + Repeat("\\x0a", 13) + "...");
}

// With the heap allocation failing, what fits in place of a longer text: the 252
// bytes before "..." end before an escape or a kept UTF-8 sequence that would not fit
// whole (between the escapes of one sequence is a place to cut, too).
TEST(Printable, ACutNeverSplitsAnEscapeOrAKeptSequence) {
  struct Case {
    size_t plain;       // bytes of 'a' before
    std::string then;   // what comes at the cut
    std::string shown;  // what of then is shown before "..."
  } cases[] = {
      {250, "\xc3\xa9", "\xc3\xa9"},
      {251, "\xc3\xa9", ""},
      {248, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {249, "\xf0\x9f\x98\x80", ""},
      {251, "\xe2\x82\xac", ""},
      {248, "\xc2\x85", "\\xc2"},
      {249, "\xc2\x85", ""},
      {248, "\\", "\\x5c"},
      {249, "\\", ""},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.plain, 'a') + c.then + std::string(50, 'z');
    AllocFailure fail(AllocKind::kMalloc);
    const Printable cut(text);
    EXPECT_EQ(fail.failed(), 1);
    EXPECT_EQ(std::string(cut.c_str()), std::string(c.plain, 'a') + c.shown + "...")
        << c.plain << " and " << printable(c.then);
  }
}

}  // namespace
