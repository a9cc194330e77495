// Outside text made safe for the trace: control bytes escaped, all else unchanged.
#include "trace.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc_failure.h"

namespace {

// Checks that the ways of escaping text agree: the size computed beforehand must equal the length
// of the escaped result, so a buffer can be allocated exactly before it is written. Printable must
// still give usable text when malloc fails.
TEST(Printable, EscapesControlBytesAndNothingElse) {
  // The fields are std::string so that a case can hold a NUL byte, built with an explicit length.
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
      {" !~\"\\", " !~\"\\"},          // printable ASCII, the blank included, stays
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays readable
      {"\x80\xff", "\x80\xff"},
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
  // Sized first, since write_printable is given no buffer length; a leftover '?' would reveal an
  // unwritten byte.
  std::string out(printable_size(text, also), '?');
  const char* end = write_printable(text, out.data(), also);
  EXPECT_EQ(end, out.data() + out.size());
  EXPECT_EQ(out, "a\\x20\\x22b\\x22\\x5c\\x0a");
  EXPECT_EQ(printable(text), "a \"b\"\\\\x0a") << "the control bytes alone";
}

std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(Printable, LongTextGoesToTheHeapOrIsCutWithoutAnException) {
  const std::string text = std::string(200, 'a') + std::string(100, '\n');
  EXPECT_STREQ(Printable(text).c_str(), (std::string(200, 'a') + Repeat("\\x0a", 100)).c_str());
  // Starts after text is built, so the failure counted is Printable's. The full form needs 200 +
  // 100 * 4 = 600 bytes; in place, 200 + 13 * 4 = 252 fit exactly.
  AllocFailure fail(AllocKind::kMalloc);
  const Printable cut(text);
  EXPECT_EQ(fail.failed(), 1);
  // What fits in place (252 bytes here), with no escape cut in two, then "...".
  EXPECT_EQ(std::string(cut.c_str()), std::string(200, 'a') + Repeat("\\x0a", 13) + "...");
}

}  // namespace
