// Runs the built parser_tester and checks its exact output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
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

  // The host is the implementer's choice: read it from the URL line, then expect it
  // alone on the host-name line.
  const std::string url_prefix = "URL: |http://";
  const size_t url_at = output.find(url_prefix);
  ASSERT_NE(url_at, std::string::npos) << output;
  const size_t host_end = output.find("/index.php|\n", url_at);
  ASSERT_NE(host_end, std::string::npos) << output;
  const std::string host =
      output.substr(url_at + url_prefix.size(), host_end - url_at - url_prefix.size());
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"),
      std::string::npos)
      << host;
  EXPECT_EQ(output,
            "Method: |GET|\n"
            "URL: |http://" +
                host +
                "/index.php|\n"
                "Protocol version: |1.0|\n"
                "Host name: |" +
                host +
                "|\n"
                "Response code: |200|\n");
}
