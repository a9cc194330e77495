// Runs the built parser_tester and checks its exact output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

TEST(ParserTester, PrintsTheFiveFieldsAndExitsZero) {
  FILE* pipe = popen(PARSER_TESTER_PATH " 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::regex expected(
      "Method: \\|GET\\|\n"
      "URL: \\|http://([A-Za-z0-9.-]+)/index\\.php\\|\n"
      "Protocol version: \\|1\\.0\\|\n"
      "Host name: \\|([A-Za-z0-9.-]+)\\|\n"
      "Response code: \\|200\\|\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(output, match, expected)) << output;
  EXPECT_EQ(match[1], match[2]) << "the same host in the URL and the host-name line";
}
