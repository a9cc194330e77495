// The page cache: lookup with attachment, list links, removal outcomes, the state
// accessors, the dumps, and the indivisible steps under concurrent use.
#include "cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "cache_memory.h"
#include "test_support.h"

namespace {

// A client's request buffer holding text.
struct Request {
  explicit Request(const std::string& text) {
    init_buffer(&buffer);
    add_to_buffer(&buffer, text.data(), static_cast<int32_t>(text.size()));
  }
  ~Request() { clear_buffer(&buffer); }
  Buffer buffer{};
};

std::string Get(const std::string& url, const char* method = "GET", const char* version = "1.0") {
  return std::string(method) + " " + url + " HTTP/" + version + "\r\nHost: h\r\n\r\n";
}

class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    StdoutCapture quiet;
    init_cache();
  }

  void TearDown() override NO_THREAD_SAFETY_ANALYSIS {
    // Releases whatever the test left listed, whatever its clients.
    StdoutCapture quiet;
    while (cache_head != nullptr) {
      cache_head->count_clients = 0;
      Page* head = cache_head;
      removePage(&head);
    }
    clear_cache();
  }

  // A page for url with a complete response of the given status, as a fetch leaves it.
  Page* MakePage(const std::string& url, int code = 200) {
    Request request(Get(url));
    Page* page = addPage(&request.buffer);
    const std::string response = "HTTP/1.0 " + std::to_string(code) + " X\r\n\r\nbody";
    add_to_buffer(&page->response, response.data(), static_cast<int32_t>(response.size()));
    page->result_code = code;
    page->state_request = STATE_SENT;
    page->state_response = STATE_DONE;
    return page;
  }

  // A listed page with no client attached, as the cache holds it after its fetch.
  Page* Listed(const std::string& url) NO_THREAD_SAFETY_ANALYSIS {
    Page* page = MakePage(url);
    page->count_clients = 0;  // before it is shared: a lookup may attach at once
    insertPage(page);
    return page;
  }

  // The list from head to tail, checking the links both ways on the way.
  std::vector<Page*> List() NO_THREAD_SAFETY_ANALYSIS {
    std::vector<Page*> pages;
    Page* prev = nullptr;
    for (Page* p = cache_head; p != nullptr; p = p->next) {
      EXPECT_EQ(p->prev, prev);
      EXPECT_TRUE(p->listed);
      pages.push_back(p);
      prev = p;
    }
    return pages;
  }

  static int Count(Page* page) NO_THREAD_SAFETY_ANALYSIS { return page->count_clients; }
};

TEST_F(CacheTest, AddPageMakesAnUnlistedPageWithACopyOfTheRequest) NO_THREAD_SAFETY_ANALYSIS {
  Request request(Get("http://h/a"));
  Page* page = addPage(&request.buffer);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->count_clients, 1);
  EXPECT_EQ(page->result_code, -1);
  EXPECT_EQ(page->state_request, STATE_ACTIVE);
  EXPECT_EQ(page->state_response, STATE_NONE);
  EXPECT_EQ(page->next, nullptr);
  EXPECT_EQ(page->prev, nullptr);
  EXPECT_NE(page->request.data, request.buffer.data);
  EXPECT_EQ(std::string(page->request.data), Get("http://h/a"));
  EXPECT_EQ(page->response.used_size, 0);
  EXPECT_EQ(cache_head, nullptr);
  EXPECT_EQ(removePage(&page), -1);  // never listed: released, list untouched
}

TEST_F(CacheTest, AddPageReportsExhaustedMemory) {
  Request request(Get("http://h/a"));
  StdoutCapture capture;
  AllocFailure failure(AllocKind::kCalloc);
  EXPECT_EQ(addPage(&request.buffer), nullptr);
  EXPECT_EQ(capture.Take(), "memory is finish\n");
}

TEST_F(CacheTest, InsertLinksAtTheHeadBothWays) {
  Page* a = Listed("http://h/a");
  Page* b = Listed("http://h/b");
  Page* c = Listed("http://h/c");
  EXPECT_EQ(List(), (std::vector<Page*>{c, b, a}));
}

TEST_F(CacheTest, LookupMatchesTheUrlOnlyAndAttaches) {
  Page* page = Listed("http://h/a");
  struct Case {
    std::string request;
    bool found;
  } cases[] = {
      {Get("http://h/a"), true},
      {Get("http://h/a", "POST", "1.1"), true},  // method and version take no part
      {Get("http://h/A"), false},                // case-sensitive
      {Get("http://h/a?q"), false},              // query is part of the URL
      {Get("http://h/"), false},
      {"GET", false},  // no URL: never matches
      {"", false},
  };
  int attached = 0;
  for (const Case& c : cases) {
    Request request(c.request);
    Page* found = getItemByRequest(&request.buffer);
    EXPECT_EQ(found, c.found ? page : nullptr) << c.request;
    attached += c.found;
    EXPECT_EQ(Count(page), attached) << c.request;
  }
  EXPECT_EQ(getItemByRequest(nullptr), nullptr);
}

// A kept page serves only clients that could have had it fetched themselves; a page
// that came from no origin serves anyone, and 0.0.0.0 is an origin like any other
// (one that no client may reach).
TEST_F(CacheTest, AKeptPageServesOnlyClientsThatMayReachItsOrigin) NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t local = 0x7f000001;   // 127.0.0.1
  const uint32_t remote = 0x0a010001;  // 10.1.0.1
  struct Case {
    std::optional<uint32_t> origin;
    bool local_served, remote_served;
  } cases[] = {
      {std::nullopt, true, true}, {0x0a000005, true, true},  // 10.0.0.5
      {0x7f000002, true, false},  // 127.0.0.2: internal for a client off loopback
      {0x00000000, false, false}, {0x00000001, false, false},
  };
  Page* page = MakePage("http://h/o");
  for (const Case& c : cases) {
    page->origin_address = c.origin;
    const std::string text = Get("http://h/o");
    const AccessRules rules;
    CacheQuery query{text.data(), static_cast<int32_t>(text.size()), false, local, &rules};
    EXPECT_EQ(pageServes(page, query, 0), c.local_served) << c.origin.value_or(~0u);
    query.client = remote;
    EXPECT_EQ(pageServes(page, query, 0), c.remote_served) << c.origin.value_or(~0u);
  }
  page->count_clients = 0;
  EXPECT_EQ(removePage(&page), -1);  // never listed: released
}

TEST_F(CacheTest, LookupOnAnEmptyListFindsNothing) {
  Request request(Get("http://h/a"));
  EXPECT_EQ(getItemByRequest(&request.buffer), nullptr);
}

TEST_F(CacheTest, APageWithoutAUrlIsNeverLinked) NO_THREAD_SAFETY_ANALYSIS {
  Request broken("GET http://h/xHTTP/1.0\r\n\r\n");  // one space: no URL
  Page* page = addPage(&broken.buffer);
  page->result_code = 200;
  EXPECT_FALSE(insertPage(page));
  EXPECT_EQ(cache_head, nullptr);
  Request request(Get("http://h/a"));
  EXPECT_EQ(getItemByRequest(&request.buffer), nullptr);
  bool release = false;
  EXPECT_EQ(detach_client(&page, &release), 0);
  EXPECT_TRUE(release) << "its last client releases it";
  EXPECT_EQ(removePage(&page), -1);
}

// Once the newest copy of a URL is complete, older copies are unlinked: the one
// with no client is handed to be released, one that a client still reads is
// dropped for that client to release (counted as held until then, and windowed,
// since it may still arrive), and one its last client already dropped stays that
// client's.
TEST_F(CacheTest, ACompleteCopyUnlinksTheOlderCopiesOfItsUrl) NO_THREAD_SAFETY_ANALYSIS {
  Page* idle = Listed("http://h/a");
  Page* read = MakePage("http://h/a");  // linked with a charge, as a fetch links it
  read->count_clients = 0;
  ASSERT_EQ(settlePage(read, Settle::kLink, false, 700), Linked::kLinked);
  read->count_clients = 1;
  Page* failed = Listed("http://h/a");
  failed->count_clients = 1;
  failed->state_response = STATE_FAILED;
  bool release = false;
  EXPECT_EQ(detach_client(&failed, &release), 0);
  EXPECT_TRUE(release);  // dropped by its last client, still linked for removePage
  Page* other = Listed("http://h/b");
  Page* newest = Listed("http://h/a");
  newest->state_response = STATE_ACTIVE;
  Evictions out;
  unlinkOlderCopies(newest, &out);
  EXPECT_EQ(out.orphans, nullptr) << "an arriving copy may still fail";
  EXPECT_EQ(List(), (std::vector<Page*>{newest, other, failed, read, idle}));

  newest->state_response = STATE_DONE;
  const int64_t read_charge = read->eviction.bytes;
  ASSERT_EQ(held_bytes(), 0);
  unlinkOlderCopies(newest, &out);
  EXPECT_TRUE(read->windowed);
  EXPECT_EQ(held_bytes(), read_charge) << "a copy still read counts until it is released";
  EXPECT_FALSE(newest->windowed);
  EXPECT_EQ(out.orphans, idle);
  EXPECT_EQ(out.orphans->orphan_next, nullptr);
  EXPECT_EQ(List(), (std::vector<Page*>{newest, other}));
  Evictions none;
  unlinkOlderCopies(newest, &none);
  EXPECT_EQ(none.orphans, nullptr);
  finish_evictions(&out);              // idle: unlisted, no client, no fetch: released
  EXPECT_EQ(removePage(&failed), -1);  // by the client that dropped it
  EXPECT_EQ(detach_client(&read, &release), 0);
  EXPECT_TRUE(release) << "its last client releases it";
  EXPECT_EQ(removePage(&read), -1);
  EXPECT_EQ(held_bytes(), 0);
  Request request(Get("http://h/a"));
  EXPECT_EQ(getItemByRequest(&request.buffer), newest);
}

// A copy whose Vary names a field retires only the older copies of its own variant:
// the others stay, and each variant's lookups find their own.
TEST_F(CacheTest, ACompleteCopyRetiresOnlyTheOlderCopiesOfItsVariant) NO_THREAD_SAFETY_ANALYSIS {
  const std::string head = "HTTP/1.0 200 X\r\nVary: X-Foo\r\n\r\n";
  const auto variant = [&](const std::string& foo) NO_THREAD_SAFETY_ANALYSIS {
    Request request("GET http://h/v HTTP/1.0\r\nX-Foo: " + foo + "\r\n\r\n");
    Page* page = addPage(&request.buffer);
    add_to_buffer(&page->response, head.data(), static_cast<int32_t>(head.size()));
    page->result_code = 200;
    page->state_response = STATE_DONE;
    page->vary_head = static_cast<char*>(std::malloc(head.size()));
    std::memcpy(page->vary_head, head.data(), head.size());
    page->vary_head_size = static_cast<int32_t>(head.size());
    page->count_clients = 0;
    insertPage(page);
    unlinkOlderCopies(page);
    return page;
  };
  Page* a1 = variant("a");
  Page* b1 = variant("b");
  EXPECT_EQ(List(), (std::vector<Page*>{b1, a1})) << "another variant stays";
  Page* a2 = variant("a");
  EXPECT_EQ(List(), (std::vector<Page*>{a2, b1})) << "the same variant's older copy goes";
  for (const char* foo : {"a", "b"}) {
    Request request("GET http://h/v HTTP/1.0\r\nX-Foo: " + std::string(foo) + "\r\n\r\n");
    const std::string text(stable_buffer_text(request.buffer));
    const AccessRules rules;
    const CacheQuery query{text.data(), static_cast<int32_t>(text.size()), false, 1, &rules};
    Page* found = getItemByRequest(&request.buffer, &query);
    EXPECT_EQ(found, *foo == 'a' ? a2 : b1) << foo;
    if (found != nullptr) --found->count_clients;  // the lookup attached to it
  }
  // A copy that varies on nothing serves every variant: all older copies go.
  Page* plain = Listed("http://h/v");
  unlinkOlderCopies(plain);
  EXPECT_EQ(List(), (std::vector<Page*>{plain}));
}

TEST_F(CacheTest, DuplicatesFindOnlyTheNewerPage) {
  Page* older = Listed("http://h/a");
  Page* newer = Listed("http://h/a");
  Request request(Get("http://h/a"));
  EXPECT_EQ(getItemByRequest(&request.buffer), newer);
  EXPECT_EQ(Count(newer), 1);
  EXPECT_EQ(Count(older), 0);
}

TEST_F(CacheTest, FailedResponsesAreNotFound) {
  Page* page = Listed("http://h/a");
  page->state_response = STATE_FAILED;
  Request request(Get("http://h/a"));
  EXPECT_EQ(getItemByRequest(&request.buffer), nullptr);
  EXPECT_EQ(Count(page), 0);
}

TEST_F(CacheTest, RemovalOfHeadMiddleAndTailKeepsTheListLinked) {
  std::vector<Page*> p;
  for (int i = 0; i < 5; ++i) p.push_back(Listed("http://h/" + std::to_string(i)));
  // List: 4 3 2 1 0
  EXPECT_EQ(removePage(&p[2]), 0);  // middle
  EXPECT_EQ(List(), (std::vector<Page*>{p[4], p[3], p[1], p[0]}));
  EXPECT_EQ(removePage(&p[4]), 0);  // head
  EXPECT_EQ(List(), (std::vector<Page*>{p[3], p[1], p[0]}));
  EXPECT_EQ(removePage(&p[0]), 0);  // tail
  EXPECT_EQ(List(), (std::vector<Page*>{p[3], p[1]}));
  Request request(Get("http://h/1"));
  EXPECT_EQ(getItemByRequest(&request.buffer), p[1]);
}

TEST_F(CacheTest, RemovalOutcomes) {
  Page* unlisted = MakePage("http://h/404", 404);
  Page* fresh = MakePage("http://h/none", -1);
  Page* busy = Listed("http://h/busy");
  Page* none = nullptr;
  StdoutCapture capture;
  EXPECT_EQ(removePage(&unlisted), -1);  // released whatever its count
  EXPECT_EQ(removePage(&fresh), -1);
  EXPECT_EQ(removePage(&none), -1);
  increment_client(&busy);
  increment_client(&busy);
  EXPECT_EQ(removePage(&busy), -1);
  EXPECT_EQ(capture.Take(), "oh no count_clients = 2\n");
  EXPECT_EQ(List(), std::vector<Page*>{busy});
  EXPECT_EQ(decrement_client(&busy), 1);
  EXPECT_EQ(decrement_client(&busy), 0);
  StdoutCapture last;
  EXPECT_EQ(removePage(&busy), -1);
  EXPECT_EQ(last.Take(), "NULL cache_head\n");
  EXPECT_EQ(List(), std::vector<Page*>{});
}

TEST_F(CacheTest, AnInconsistentListEndsTheProcess) NO_THREAD_SAFETY_ANALYSIS {
  Listed("http://h/a");
  Page* stray = MakePage("http://h/b");
  stray->count_clients = 0;
  stray->listed = true;  // believes it is listed, yet nothing links to it
  EXPECT_EXIT(removePage(&stray), testing::ExitedWithCode(1), "") << "expected the process to end";
  testing::internal::CaptureStdout();
  EXPECT_EXIT(
      {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        removePage(&stray);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cache remove: ololo"), std::string::npos);
  stray->listed = false;
  removePage(&stray);
}

TEST_F(CacheTest, TheLastClientLeavingAnArrivingPageDropsIt) NO_THREAD_SAFETY_ANALYSIS {
  Page* page = Listed("http://h/a");
  page->state_response = STATE_ACTIVE;
  Request request(Get("http://h/a"));
  ASSERT_EQ(getItemByRequest(&request.buffer), page);
  ASSERT_EQ(getItemByRequest(&request.buffer), page);
  EXPECT_EQ(decrement_client(&page), 1);
  EXPECT_TRUE(isPageCached(&page));
  EXPECT_EQ(decrement_client(&page), 0);
  EXPECT_FALSE(isPageCached(&page));  // unlinked in the same hold as the decrement
  EXPECT_EQ(getItemByRequest(&request.buffer), nullptr);
  insertPage(page);  // its fetch thread would try this when the code arrives
  EXPECT_FALSE(isPageCached(&page));
  EXPECT_EQ(removePage(&page), -1);  // code 200 but unlisted: released
  EXPECT_EQ(cache_head, nullptr);
}

TEST_F(CacheTest, TheLastClientLeavingACompletePageKeepsItListed) {
  Page* page = Listed("http://h/a");
  Request request(Get("http://h/a"));
  ASSERT_EQ(getItemByRequest(&request.buffer), page);
  EXPECT_EQ(decrement_client(&page), 0);
  EXPECT_TRUE(isPageCached(&page));
  EXPECT_EQ(getItemByRequest(&request.buffer), page);
}

// A page fetched for a URL is pending until it settles: a would-be fetch of the
// same URL joins it (unless it already waited once), and how the page settles
// decides whether those that joined find it in the cache.
TEST_F(CacheTest, AWouldBeFetchJoinsThePendingPageOfItsUrl) NO_THREAD_SAFETY_ANALYSIS {
  struct Case {
    Settle how;
    bool listed;
    int32_t verdict;
  } cases[] = {
      {Settle::kLink, true, VERDICT_HIT},
      {Settle::kReply, false, VERDICT_REPLY},
      {Settle::kAgain, false, VERDICT_AGAIN},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string url = "http://h/p" + std::to_string(++n);
    Request request(Get(url));
    Page* lead = addPage(&request.buffer);
    Page* found = lead;
    EXPECT_EQ(joinFetch(lead, false, &found), Join::kLead);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(lead->pending);
    Page* other = addPage(&request.buffer);
    EXPECT_EQ(joinFetch(other, false, &found), Join::kWait);
    EXPECT_EQ(found, lead);
    EXPECT_EQ(lead->count_clients, 2);
    EXPECT_EQ(joinFetch(other, true, &found), Join::kLead) << "it waited once";
    EXPECT_FALSE(other->pending) << "one pending page a URL";
    EXPECT_EQ(getItemByRequest(&request.buffer), nullptr) << "a pending page is no hit";

    lead->result_code = c.how == Settle::kLink ? 200 : -1;
    EXPECT_EQ(settlePage(lead, c.how) == Linked::kLinked, c.listed);
    EXPECT_FALSE(lead->pending);
    EXPECT_EQ(lead->verdict, c.verdict);
    EXPECT_EQ(isPageCached(&lead), c.listed);
    EXPECT_EQ(joinFetch(other, false, &found), c.listed ? Join::kHit : Join::kLead);
    EXPECT_EQ(found, c.listed ? lead : nullptr);
    if (c.listed) {
      EXPECT_EQ(lead->count_clients, 3);
      lead->count_clients = 0;  // the teardown releases it
    } else {
      EXPECT_TRUE(other->pending) << "the next fetch of the URL is pending in its turn";
      lead->count_clients = 0;
      removePage(&lead);
    }
    other->count_clients = 0;
    other->pending = false;
    removePage(&other);
  }
}

// A reload joins no fetch under way: it leads one of its own, which the requests
// after it join, while the older page's waiters keep it.
TEST_F(CacheTest, AReloadLeadsAFetchOfItsOwnThatLaterRequestsJoin) NO_THREAD_SAFETY_ANALYSIS {
  const std::string text = Get("http://h/reloaded");
  Request request(text);
  AccessRules rules;
  CacheQuery plain{text.data(), static_cast<int32_t>(text.size()), false, 1, &rules};
  CacheQuery reload = plain;
  reload.reload = true;
  Page* older = addPage(&request.buffer);
  Page* found;
  ASSERT_EQ(joinFetch(older, false, &found, &plain), Join::kLead);
  Page* reloading = addPage(&request.buffer);
  EXPECT_EQ(joinFetch(reloading, false, &found, &reload), Join::kLead);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(reloading->pending);
  EXPECT_FALSE(older->pending);
  EXPECT_EQ(older->count_clients, 1) << "nobody joined the older fetch";
  Page* later = addPage(&request.buffer);
  EXPECT_EQ(joinFetch(later, false, &found, &plain), Join::kWait);
  EXPECT_EQ(found, reloading);
  // The older one settling leaves the reload's pending.
  EXPECT_EQ(settlePage(older, Settle::kAgain), Linked::kNotLinked);
  EXPECT_TRUE(reloading->pending);
  Page* next = addPage(&request.buffer);
  EXPECT_EQ(joinFetch(next, false, &found, &plain), Join::kWait);
  EXPECT_EQ(found, reloading);
  for (Page* page : {older, later, next}) {
    page->count_clients = 0;
    removePage(&page);
  }
  reloading->count_clients = 0;
  EXPECT_EQ(settlePage(reloading, Settle::kAgain), Linked::kNotLinked);
  removePage(&reloading);
}

// The last client of a pending page leaving ends its pending in the same hold: the
// next would-be fetch of its URL leads a fetch of its own.
TEST_F(CacheTest, ThePendingPageOfTheLastClientIsNoLongerPending) NO_THREAD_SAFETY_ANALYSIS {
  Request request(Get("http://h/a"));
  Page* lead = addPage(&request.buffer);
  Page* found;
  ASSERT_EQ(joinFetch(lead, false, &found), Join::kLead);
  bool release = false;
  EXPECT_EQ(detach_client(&lead, &release), 0);
  EXPECT_TRUE(release);
  EXPECT_FALSE(lead->pending);
  EXPECT_TRUE(lead->dropped);
  Page* next = addPage(&request.buffer);
  EXPECT_EQ(joinFetch(next, false, &found), Join::kLead);
  EXPECT_TRUE(next->pending);
  EXPECT_EQ(settlePage(lead, Settle::kLink), Linked::kNotLinked)
      << "a dropped page is never linked";
  removePage(&lead);
  next->count_clients = 0;
  EXPECT_EQ(settlePage(next, Settle::kAgain), Linked::kNotLinked);
  removePage(&next);
}

// Linking a page evicts others, oldest first as the policy picks them, while what
// pages hold passes the bound: only pages that no client reads, each handed on to be
// released once the lock is free; one that a client reads is passed over, since
// evicting it would free nothing until that client is done, and a page that finds
// nothing but such pages to evict is not kept (no room). A page larger than the bound
// is never linked, and one charged less than before evicts nothing.
TEST_F(CacheTest, LinkingEvictsToKeepTheBound) NO_THREAD_SAFETY_ANALYSIS {
  StdoutCapture quiet;
  set_cache_bound(3000);
  Evictions evicted;
  Page* read = MakePage("http://h/read");  // its one client reads it
  ASSERT_EQ(settlePage(read, Settle::kLink, true, 1000, &evicted), Linked::kLinked);
  Page* idle = MakePage("http://h/idle");
  idle->count_clients = 0;  // its client left before it was shared
  ASSERT_EQ(settlePage(idle, Settle::kLink, true, 1000, &evicted), Linked::kLinked);
  EXPECT_EQ(evicted.orphans, nullptr);
  Page* big = MakePage("http://h/big");
  EXPECT_EQ(settlePage(big, Settle::kLink, true, 3001, &evicted), Linked::kTooLarge)
      << "larger than the bound";
  bool release = false;
  EXPECT_EQ(detach_client(&big, &release), 0);
  EXPECT_TRUE(release) << "served to its own client only";
  EXPECT_EQ(removePage(&big), -1);
  EXPECT_EQ(cached_bytes(), 2000);

  Page* next = MakePage("http://h/next");  // its one client reads it too
  ASSERT_EQ(settlePage(next, Settle::kLink, true, 2000, &evicted), Linked::kLinked);
  ASSERT_EQ(evicted.orphans, idle) << "no client reads it: it is handed on to be released";
  EXPECT_EQ(idle->orphan_next, nullptr);
  EXPECT_FALSE(idle->listed);
  EXPECT_TRUE(read->listed) << "a page being read is passed over";
  finish_evictions(&evicted);  // released: its fetch, if any, stopped first
  EXPECT_EQ(evicted.orphans, nullptr);
  EXPECT_EQ(cached_bytes(), 3000);

  // Whole, next holds less than it was charged ahead: it is charged 1900 in all.
  const int64_t overhead = page_charge(next, 0);
  PageCharge charge{2000 - overhead};
  EXPECT_TRUE(recharge_page(next, &charge, 1900 - overhead, true)) << "charged less: nothing goes";
  EXPECT_EQ(cached_bytes(), 2900);
  Page* last = MakePage("http://h/last");
  EXPECT_EQ(settlePage(last, Settle::kLink, true, 1000, &evicted), Linked::kNoRoom)
      << "nothing to evict but pages being read";
  EXPECT_EQ(evicted.orphans, nullptr);
  EXPECT_TRUE(read->listed);
  EXPECT_TRUE(next->listed);
  EXPECT_EQ(detach_client(&last, &release), 0);
  EXPECT_EQ(removePage(&last), -1);
  release = true;
  EXPECT_EQ(detach_client(&read, &release), 0);
  EXPECT_FALSE(release) << "complete and kept: it stays, idle";
  Page* after = MakePage("http://h/after");
  ASSERT_EQ(settlePage(after, Settle::kLink, true, 1000, &evicted), Linked::kLinked);
  EXPECT_EQ(evicted.orphans, read) << "idle now: evicted";
  finish_evictions(&evicted);
  EXPECT_EQ(cached_bytes(), 2900);
  Request again(Get("http://h/idle"));
  EXPECT_EQ(getItemByRequest(&again.buffer), nullptr);
}

// A page evicted while a client still reads it (it grew past the room left) counts
// against the bound until its last client lets it go: pages linked meanwhile must
// fit beside it.
TEST_F(CacheTest, AnEvictedPageBeingReadCountsUntilItIsReleased) NO_THREAD_SAFETY_ANALYSIS {
  StdoutCapture quiet;
  Page* held = MakePage("http://h/held");
  held->state_response = STATE_ACTIVE;  // still arriving, its one client reads it
  const int64_t first = page_charge(held, 1000);
  set_cache_bound(first + 2000);
  ASSERT_EQ(settlePage(held, Settle::kLink, true, first), Linked::kLinked);
  Page* busy = MakePage("http://h/busy");  // read too: it cannot make room
  ASSERT_EQ(settlePage(busy, Settle::kLink, true, 1500), Linked::kLinked);
  PageCharge charge{1000};
  EXPECT_FALSE(recharge_page(held, &charge, 1400, false)) << "no room left but in pages read";
  EXPECT_FALSE(held->listed);
  EXPECT_TRUE(held->windowed) << "what still arrives is relayed through a window";
  EXPECT_EQ(cached_bytes(), 1500);
  EXPECT_EQ(held_bytes(), first);
  Page* small = MakePage("http://h/small");
  EXPECT_EQ(settlePage(small, Settle::kLink, true, 1000), Linked::kNoRoom) << "held counts";
  bool release = false;
  EXPECT_EQ(detach_client(&small, &release), 0);
  EXPECT_EQ(removePage(&small), -1);
  release = false;
  EXPECT_EQ(detach_client(&held, &release), 0);
  EXPECT_TRUE(release);
  EXPECT_EQ(removePage(&held), -1);  // released: what it held no longer counts
  EXPECT_EQ(held_bytes(), 0);
  Page* fits = MakePage("http://h/fits");
  EXPECT_EQ(settlePage(fits, Settle::kLink, true, 1000), Linked::kLinked);
}

TEST_F(CacheTest, AccessorsOnAbsentAndPresentPages) {
  Page* none = nullptr;
  EXPECT_EQ(get_count_clients(&none), -1);
  increment_client(&none);
  EXPECT_EQ(decrement_client(&none), -1);
  EXPECT_EQ(getRequestState(&none), -1);
  EXPECT_EQ(getResponseState(&none), -1);
  EXPECT_EQ(setRequestState(&none, STATE_SENT), -1);
  EXPECT_EQ(setResponseState(&none, STATE_DONE), -1);
  EXPECT_EQ(getResponseCode(&none), -1);
  EXPECT_FALSE(isPageCached(&none));

  Request request(Get("http://h/a"));
  Page* page = addPage(&request.buffer);
  EXPECT_EQ(get_count_clients(&page), 1);
  increment_client(&page);
  EXPECT_EQ(get_count_clients(&page), 2);
  EXPECT_EQ(decrement_client(&page), 1);  // the clients left
  EXPECT_FALSE(isPageCached(&page));      // present, but never linked
  // Each state has its own getter and setter: setting one leaves the other as
  // addPage made it, and a present page is told by 0.
  EXPECT_EQ(setRequestState(&page, STATE_SENT), 0);
  EXPECT_EQ(getResponseState(&page), STATE_NONE);
  EXPECT_EQ(setResponseState(&page, STATE_DONE), 0);
  EXPECT_EQ(getRequestState(&page), STATE_SENT);
  // The code is read from the response's text as it stands on each call, never
  // from result_code, which only the fetch thread writes.
  EXPECT_EQ(getResponseCode(&page), -1);  // empty response
  add_to_buffer(&page->response, "HTTP/1.0", 8);
  EXPECT_EQ(getResponseCode(&page), -1);  // no space yet
  add_to_buffer(&page->response, " 2", 2);
  EXPECT_EQ(getResponseCode(&page), 2);
  add_to_buffer(&page->response, "00 OK\r\n", 7);
  EXPECT_EQ(getResponseCode(&page), 200);
  EXPECT_EQ(page->result_code, -1);
  removePage(&page);
}

TEST_F(CacheTest, Dumps) {
  {
    StdoutCapture capture;
    printCacheItem(nullptr);
    EXPECT_EQ(capture.Take(), "[printCacheItem]\nEMPTY CACHE\n[/printCacheItem]\n");
  }
  Page* page = MakePage("http://h/a", 404);
  page->state_request = STATE_SENT;
  page->state_response = STATE_ACTIVE;
  {
    StdoutCapture capture;
    printCacheItem(page);
    EXPECT_EQ(capture.Take(),
              "[printCacheItem]\nstate_response = 1; state_request = 3; "
              "response->result_code = 404; request.url = http://h/a\n[/printCacheItem]\n");
  }
  removePage(&page);
  Request broken("x");
  Page* nameless = addPage(&broken.buffer);
  {
    StdoutCapture capture;
    printCacheItem(nameless);
    EXPECT_EQ(capture.Take(),
              "[printCacheItem]\nstate_response = 0; state_request = 1; "
              "response->result_code = -1; request.url = (null)\n[/printCacheItem]\n");
  }
  removePage(&nameless);
}

TEST(CacheLifecycle, InitAndClearPrintTheirFrames) {
  StdoutCapture capture;
  init_cache();
  clear_cache();
  EXPECT_EQ(capture.Take(), "[init_cache]\n[/init_cache]\n[clear_cache]\n[/clear_cache]\n");
}

TEST(CacheLifecycle, ClearStopsAtTheFirstPageWithClients) NO_THREAD_SAFETY_ANALYSIS {
  StdoutCapture capture;
  init_cache();
  Request r1(Get("http://h/1")), r2(Get("http://h/2")), r3(Get("http://h/3"));
  Page* p1 = addPage(&r1.buffer);
  Page* p2 = addPage(&r2.buffer);
  Page* p3 = addPage(&r3.buffer);
  for (Page* p : {p1, p2, p3}) {
    p->result_code = 200;
    insertPage(p);
  }
  p3->count_clients = 0;  // list: 3 (free), 2 (busy), 1
  clear_cache();
  EXPECT_EQ(capture.Take(),
            "[init_cache]\n[/init_cache]\n[clear_cache]\noh no count_clients = 1\n"
            "[/clear_cache]\n");
  EXPECT_EQ(cache_head, p2);
  EXPECT_EQ(p2->next, p1);
  // Tidy up by hand: the lock is gone with the cache.
  init_cache();
  cache_head = p2;
  p2->count_clients = 0;
  p1->count_clients = 0;
  StdoutCapture quiet;
  removePage(&p2);
  removePage(&p1);
  clear_cache();
}

// Threads look pages up and attach, detach and remove them at once, as client
// threads do, while another thread keeps inserting. Half the pages are still
// arriving, linked as a 200 is from its first bytes: the last client to leave such
// a page drops and releases it. Lookup-and-attach, detach-and-count and test-and-unlink
// being indivisible, no page is released while a client holds it and none twice;
// the ASan and TSan builds check that.
TEST_F(CacheTest, ConcurrentAttachDetachRemoveAndInsert) NO_THREAD_SAFETY_ANALYSIS {
  constexpr int kUrls = 8;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  auto insert = [&](int i) {
    Page* page = MakePage("http://h/" + std::to_string(i % kUrls));
    if (i % 2 == 0) page->state_response = STATE_ACTIVE;  // more of its body to come
    page->count_clients = 0;
    insertPage(page);
  };
  for (int i = 0; i < kUrls; ++i) insert(i);
  StdoutCapture quiet;
  std::atomic<int> hits{0};
  std::atomic<int> removed{0};
  std::thread inserter([&] {
    for (int i = 0; i < 400; ++i) insert(i);
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int round = 0; round < kRounds; ++round) {
        Request request(Get("http://h/" + std::to_string(random() % kUrls)));
        Page* page = getItemByRequest(&request.buffer);
        if (page == nullptr) continue;
        ++hits;
        EXPECT_EQ(getResponseCode(&page), 200);  // touches the page: must still be alive
        const int state = getResponseState(&page);
        EXPECT_TRUE(state == STATE_DONE || state == STATE_ACTIVE) << state;
        if (decrement_client(&page) == 0 && !isPageCached(&page)) {
          EXPECT_EQ(state, STATE_ACTIVE);
          removePage(&page);
          ++removed;
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  inserter.join();
  quiet.Take();
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(removed.load(), 0);
  for (Page* page : List()) EXPECT_EQ(Count(page), 0);
}

TEST_F(CacheTest, ACompletePageWhoseTextIsNot200IsDroppedByItsLastClient) {
  Page* page = Listed("http://h/a");
  // The code was taken from a first stretch that ended after "200"; more digits came.
  add_to_buffer(&page->response, "", 0);
  clear_buffer(&page->response);
  init_buffer(&page->response);
  add_to_buffer(&page->response, "HTTP/1.0 2001 X\r\n\r\n", 19);
  Request request(Get("http://h/a"));
  ASSERT_EQ(getItemByRequest(&request.buffer), page);
  EXPECT_EQ(decrement_client(&page), 0);
  EXPECT_FALSE(isPageCached(&page));
  EXPECT_EQ(getItemByRequest(&request.buffer), nullptr);
  EXPECT_EQ(removePage(&page), -1);
}

}  // namespace
