// Field extraction on the texts the proxy really passes and on the edge cases of
// each delimiter rule.
#include "http_parser.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "alloc_failure.h"

namespace {

// Runs the request field and status code readers over tables of texts paired with the exact
// results expected. Each table row becomes a test of its own through a parameterized fixture.
// Separate tests cover a host cut from an already extracted URL, how far the status reader looks
// into memory, and what the readers give when allocation fails.
struct CodeCase {
  const char* text;
  int32_t code;
};

struct FieldCase {
  const char* name;
  const char* text;
  HttpField method, url, version, host;
};

// Has to stay above kFieldCases, which stores this string's c_str(): strings in one source file
// are built in order of definition, and the pointer holds only while the string is unchanged.
const std::string kFullRequest =
    "GET http://example.org/a/b.html?q=1 HTTP/1.0\r\n"
    "Host: example.org\r\nUser-Agent: t/1.0\r\nAccept: */*\r\n\r\n";

const FieldCase kFieldCases[] = {
    {"full request with headers", kFullRequest.c_str(), "GET", "http://example.org/a/b.html?q=1",
     "1.0", "example.org"},
    {"absolute URL without a path", "GET http://example.org HTTP/1.0\r\n\r\n", "GET",
     "http://example.org", "1.0", "example.org HTTP"},
    {"host with a port", "GET http://example.org:8080/x HTTP/1.0\r\n\r\n", "GET",
     "http://example.org:8080/x", "1.0", "example.org:8080"},
    {"bare path, host found in a header",
     "GET /index.html HTTP/1.0\r\nReferer: http://ref.example/p\r\n\r\n", "GET", "/index.html",
     "1.0", "ref.example"},
    {"bare path, no scheme anywhere", "GET /index.html HTTP/1.0\r\n\r\n", "GET", "/index.html",
     "1.0", std::nullopt},
    {"empty text", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"no space at all", "GET", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"exactly one space", "GET http://h/", "GET", std::nullopt, std::nullopt, "h"},
    {"leading space", " x y", "", "x", std::nullopt, std::nullopt},
    {"two adjacent spaces", "GET  HTTP/1.0\r\n", "GET", "", "1.0", std::nullopt},
    {"HTTP/ directly followed by CR LF", "GET http://h/ HTTP/\r\n", "GET", "http://h/", "", "h"},
    {"CR LF before the first HTTP/", "GET x\r\nA: HTTP/1.0\r\n", "GET", "x\r\nA:", std::nullopt,
     std::nullopt},
    {"no CR LF", "GET http://h/ HTTP/1.0", "GET", "http://h/", std::nullopt, "h"},
    {"no slash after ://", "GET http://host", "GET", std::nullopt, std::nullopt, "host"},
    {"HTTP/ inside the URL", "GET http://h/HTTP/x HTTP/1.0\r\n", "GET", "http://h/HTTP/x",
     "x HTTP/1.0", "h"},
    {"bare LF ends the request line", "GET http://h/ HTTP/1.0\nA: b\r\n", "GET", "http://h/",
     "1.0\nA: b", "h"},
    {"lower-case method is kept as it is", "get http://h/ HTTP/1.1\r\n", "get", "http://h/", "1.1",
     "h"},
    {"first :// counts", "GET a://one/x b://two/ HTTP/1.0\r\n", "GET", "a://one/x", "1.0", "one"},
    {"user info stays in the host", "GET http://u@h:1/ HTTP/1.0\r\n", "GET", "http://u@h:1/", "1.0",
     "u@h:1"},
};

// GoogleTest finds these by argument-dependent lookup, so they must share the namespace of the
// case types; without them a failure would show the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldTest, CutsEachFieldAtTheFirstDelimiters) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(http_parser_get_method(c.text), c.method);
  EXPECT_EQ(http_parser_get_url(c.text), c.url);
  EXPECT_EQ(http_parser_get_protocol_version(c.text), c.version);
  EXPECT_EQ(http_parser_get_host_name(c.text), c.host);
}

INSTANTIATE_TEST_SUITE_P(Texts, FieldTest, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so two case names that differ only in punctuation would clash
                           // here.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(HostName, ParserTesterCutsTheHostFromTheUrlNotTheRequest) {
  // The URL ends at the second space, so the host then runs to the end of the string. Given the
  // whole request, the next slash would be the one in "HTTP/" and the host would be "example.org
  // HTTP".
  const HttpField url = http_parser_get_url("GET http://example.org HTTP/1.0\r\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(http_parser_get_host_name(url->c_str()), "example.org");
}

// -1 stands both for a text with no space and for a literal "-1" token, so the result alone cannot
// tell them apart. Tabs and line ends before the number are skipped, but a second space ends the
// token and gives 0.
const CodeCase kCodeCases[] = {
    {"HTTP/1.0 200 OK\r\n", 200},
    {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nbody", 404},
    {"", -1},
    {"HTTP/1.0", -1},
    {"HTTP/1.0 2", 2},                // cut after the first digit
    {"HTTP/1.0 ", 0},                 // cut after the blank
    {"HTTP/1.0 200", 200},            // cut right after the code
    {"HTTP/1.0 200\r\nA: b c", 200},  // no reason phrase: the token runs through CR LF
    {"HTTP/1.0  200 OK", 0},          // two adjacent spaces: empty token
    {"HTTP/1.0 200abc x", 200},
    {"HTTP/1.0 +200 x", 200},
    {"HTTP/1.0 -1 x", -1},
    {"HTTP/1.0 -17 x", -17},
    {"HTTP/1.0 abc x", 0},
    {"HTTP/1.0 \t\r\n301 x", 301},
    {"HTTP/1.0 2147483647 x", INT32_MAX},
    {"HTTP/1.0 2147483648 x", INT32_MAX},  // saturates instead of wrapping
    {"HTTP/1.0 4294967496 x", INT32_MAX},  // would wrap to 200 in 32 bits
    {"HTTP/1.0 99999999999999999999999 x", INT32_MAX},
    {"HTTP/1.0 -2147483648 x", INT32_MIN},
    {"HTTP/1.0 -2147483649 x", INT32_MIN},
};

class CodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(CodeTest, ReadsTheTokenAfterTheFirstSpace) {
  EXPECT_EQ(http_parser_get_response_code(GetParam().text), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Texts, CodeTest, testing::ValuesIn(kCodeCases));

// The status code is read at the cost of the status line's first two tokens, not of
// the text: placed right before an inaccessible page with no terminating zero, a
// text is read no further than the byte that ends the number. A reader that looked
// for the token's end first would run into the page and crash.
TEST(CodeCost, TheReaderStopsAtTheFirstByteThatCannotContinueTheNumber) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* memory = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  // From here on, reading even one byte past the first page faults.
  ASSERT_EQ(mprotect(memory + page, page, PROT_NONE), 0);
  // The last text has no byte that ends its number: ten nines already exceed INT32_MAX, so the
  // reader must stop on saturation instead of looking past the eleventh.
  for (const CodeCase& c : {CodeCase{"HTTP/1.0 200x", 200}, CodeCase{"HTTP/1.0 404\r", 404},
                            CodeCase{"HTTP/1.0 \r\n\t-17;", -17}, CodeCase{"HTTP/1.0 abc", 0},
                            CodeCase{"HTTP/1.0 99999999999", INT32_MAX}}) {
    const size_t size = std::strlen(c.text);
    char* text = memory + page - size;  // its last byte is the last accessible one
    // strlen leaves out the terminating zero, which would otherwise be written into the
    // inaccessible page.
    std::memcpy(text, c.text, size);
    EXPECT_EQ(http_parser_get_response_code(text), c.code) << c.text;
  }
  munmap(memory, 2 * page);
}

TEST(FieldMemory, ExhaustedMemoryGivesTheAbsentResultWithoutThrowing) {
  const char* text = "GET http://example.org/a-long-enough-path-to-need-the-heap HTTP/1.0\r\n";
  {
    // The failure lasts for this block only; the same text parses again after it.
    AllocFailure failure(AllocKind::kNew, 100);
    EXPECT_EQ(http_parser_get_url(text), std::nullopt);
    EXPECT_EQ(http_parser_get_host_name("http://a-host-name-longer-than-sso.example/"),
              std::nullopt);
    // Shows that allocations really were refused, so the absent results above come from that and
    // not from the texts.
    EXPECT_GT(failure.failed(), 0);
    // Reading the code still works while allocations fail, since its result is a plain number.
    EXPECT_EQ(http_parser_get_response_code("HTTP/1.0 200 OK"), 200);
  }
  EXPECT_TRUE(http_parser_get_url(text));
}

}  // namespace
