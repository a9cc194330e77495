// The client record: release order and the diagnostic dump.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "client.h"
#include "test_support.h"

namespace {

Client* NewClient(int sock, const std::string& request) {
  Client* client = static_cast<Client*>(std::calloc(1, sizeof(Client)));
  client->sock = sock;
  init_buffer(&client->request);
  add_to_buffer(&client->request, request.data(), static_cast<int32_t>(request.size()));
  return client;
}

TEST(ClientRecord, RemoveClosesTheConnectionAndLeavesThePageAlone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Client* client = NewClient(pair[0], "GET http://h/ HTTP/1.0\r\n\r\n");
  Page* const page = reinterpret_cast<Page*>(0x1);  // never dereferenced
  // No expectation mentions the page: a remove_client that followed or freed this pointer would
  // most likely crash.
  client->page = page;
  remove_client(&client);
  char byte;
  // The test never closes pair[0] itself, so the end of the stream has to come from remove_client;
  // otherwise this read would block.
  EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the peer sees the end of the stream";
  close(pair[1]);
}

TEST(ClientRecord, PrintShowsTheFieldsAndTheUrl) {
  struct Case {
    std::string request;
    const char* url;
  } cases[] = {
      {"GET http://h/a HTTP/1.0\r\n\r\n", "http://h/a"},
      {"GET only-one-space", "(null)"},
      {"", "(null)"},
  };
  // A URL needs a space on both sides, so the last two requests have none to show.
  for (const Case& c : cases) {
    Client* client = NewClient(-1, c.request);
    client->is_get_request = 1;
    client->from = 17;
    StdoutCapture capture;
    printClient(&client);
    EXPECT_EQ(capture.Take(), std::string("[printClient]\nclient = -1; is_get_request = 1; "
                                          "from=17; request.url=") +
                                  c.url + "\n[/printClient]\n");
    remove_client(&client);
  }
}

}  // namespace
