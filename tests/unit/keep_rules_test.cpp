// What a response lets the cache keep and for how long, reloads, Vary agreement,
// and HTTP dates, as tables of header blocks and verdicts.
#include "keep_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Passed to judge_response as the clock for every verdict, so no row depends on the day the test
// runs. It is the same instant as kDate, so a lifetime counted from now and one counted from kDate
// come out equal. A row that must tell the two bases apart needs another Date.
constexpr int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// A whole field line without its line end. Rows that need the bare date take kDate.substr(6),
// which drops the six characters of "Date: "; a change to the field name's spelling here would
// break those rows.
const std::string kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT";
// Carries neither Authorization nor Cache-Control, so with this request the verdict comes from the
// response alone.
const std::string kGet = "GET http://example.test/ HTTP/1.0\r\nHost: example.test\r\n\r\n";
// The field's presence is what counts in the rules: another row sends "authorization:" with an
// empty value and gets the same refusal.
const std::string kGetWithAuthorization =
    "GET http://example.test/ HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";

// A 200 response's header block with these field lines (CR LF line ends).
std::string Response(const std::string& fields) {
  // Callers leave the line end off their last field, and it is added here. Response("Vary: *")
  // gives the status line, "Vary: *" and a blank line. Empty fields must add nothing, or a second
  // blank line would follow the status line.
  return "HTTP/1.0 200 OK\r\n" + (fields.empty() ? "" : fields + "\r\n") + "\r\n";
}

// One row of a verdict table: the two header blocks handed to judge_response, then what it must
// answer. Rows are filled by position, so a new field belongs at the end or every table has to
// change.
struct Case {
  std::string request;
  std::string response;
  bool keep;
  // Refused rows put 0 here as a filler; ExpectVerdicts does not compare it for them, so it says
  // nothing about the verdict's lifetime.
  int64_t lifetime;  // when kept
  // Must be nullptr in a row that is kept and the exact text of the rule in a row that is refused.
  const char* reason;
};

// Walks a half-open pointer range, so tables of different lengths share one loop. The checks are
// EXPECT and not ASSERT, so a wrong row does not hide the ones after it.
void ExpectVerdicts(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    const Verdict verdict = judge_response(c->request, c->response, kNow);
    // Rows have no names, so a failure is told by printing both header blocks, which identify the
    // row.
    const std::string where = "request:\n" + c->request + "response:\n" + c->response;
    EXPECT_EQ(verdict.keep, c->keep) << where;
    // Branches on the expected verdict, not the returned one. When the two differ, the check above
    // has already failed and the ones below add detail.
    if (c->keep) {
      EXPECT_EQ(verdict.lifetime_seconds, c->lifetime) << where;
      EXPECT_EQ(verdict.reason, nullptr) << where;
    } else {
      // Compares the characters, since equal texts may sit at different addresses. EXPECT_STREQ
      // also accepts a null pointer and counts it as different from any text, so a response
      // wrongly kept without a reason gives a failed check and not a crash.
      EXPECT_STREQ(verdict.reason, c->reason) << where;
    }
  }
}

// Field names and directives match whole and in any case: "set-COOKIE" is refused, while
// "X-Set-Cookie" and "no-storey" have no effect. Set-Cookie2 is reported under the Set-Cookie
// reason. A private or no-cache that lists field names refuses the whole response, just like the
// bare directive. Empty list members, as in ",, no-store ,", are skipped. A response that no rule
// refuses and that gives no lifetime is kept for kForever.
TEST(KeepRules, ResponsesThatAreOneUsersOrNotToBeStoredAreNotKept) {
  const Case cases[] = {
      {kGet, Response(""), true, kForever, nullptr},
      {kGet, Response("Content-Type: text/html\r\nX-Set-Cookie: a=b"), true, kForever, nullptr},
      {kGet, Response("Set-Cookie: id=1"), false, 0, "Set-Cookie"},
      {kGet, Response("set-COOKIE: id=1"), false, 0, "Set-Cookie"},
      {kGet, Response("Set-Cookie2: id=1"), false, 0, "Set-Cookie"},
      {kGet, Response("Set-Cookie :id=1"), false, 0, "Set-Cookie"},  // blank before the colon
      {kGet, Response("Set-Cookie:"), false, 0, "Set-Cookie"},
      {kGet, Response("Cache-Control: no-store"), false, 0, "Cache-Control: no-store"},
      {kGet, Response("cache-control: max-age=60, No-Store"), false, 0, "Cache-Control: no-store"},
      {kGet, Response("Cache-Control: max-age=60\r\nCache-Control: no-store"), false, 0,
       "Cache-Control: no-store"},
      {kGet, Response("Cache-Control: ,, no-store ,"), false, 0, "Cache-Control: no-store"},
      {kGet, Response("Cache-Control: private"), false, 0, "Cache-Control: private"},
      {kGet, Response("Cache-Control: private=\"Set-Cookie, X-Foo\""), false, 0,
       "Cache-Control: private"},
      {kGet, Response("Cache-Control: no-cache"), false, 0, "Cache-Control: no-cache"},
      {kGet, Response("Cache-Control: no-cache=\"Set-Cookie, X-Foo\", max-age=60"), false, 0,
       "Cache-Control: no-cache"},
      {kGet, Response("Cache-Control: NO-CACHE=Set-Cookie"), false, 0, "Cache-Control: no-cache"},
      {kGet, Response("Pragma: no-cache"), false, 0, "Pragma: no-cache"},
      {kGet, Response("PRAGMA: x-token, No-Cache"), false, 0, "Pragma: no-cache"},
      {kGet, Response("Vary: *"), false, 0, "Vary: *"},
      {kGet, Response("Vary: Accept-Encoding, *"), false, 0, "Vary: *"},
      {kGet, Response("Vary: Accept\r\nvary: *"), false, 0, "Vary: *"},
      {kGet, Response("Vary: Accept-Encoding"), true, kForever, nullptr},
      // A request's no-store forbids keeping the response it gets.
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: no-store\r\n\r\n", Response(""), false, 0,
       "request no-store"},
      // Names and directives that only look like the rules' are not theirs.
      {kGet, Response("Cache-Control: no-storey, xprivate, no-cache-x\r\nPragma: no-cachet"), true,
       kForever, nullptr},
  };
  // On an array, std::begin and std::end give plain pointers, so adding a row needs no count to be
  // updated.
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

// These rows pin how the block is split before any rule looks at it. In the value ext="a \",
// no-store", max-age=5 the escaped quote does not close the string, so no-store is still inside it
// and the lifetime is 5. In "max-age=60,", folded on to " no-store", the two lines form one list
// and the directive counts. The X-Other row is the reverse: its second line looks like a field,
// but its leading blank makes it part of X-Other.
TEST(KeepRules, QuotedStringsFoldedLinesAndBareLineFeedsAreReadAsFields) {
  const Case cases[] = {
      // Commas and directive names inside a quoted string are part of one value.
      {kGet, Response("Cache-Control: ext=\"a, no-store, private\", max-age=5"), true, 5, nullptr},
      {kGet, Response("Cache-Control: ext=\"a \\\", no-store\", max-age=5"), true, 5, nullptr},
      {kGet, Response("Cache-Control: ext=\"a\", no-store"), false, 0, "Cache-Control: no-store"},
      // A line that starts with a blank goes on with the field before it.
      {kGet, Response("Cache-Control: max-age=60,\r\n no-store"), false, 0,
       "Cache-Control: no-store"},
      {kGet, Response("Cache-Control: max-age=60\r\n\t, private"), false, 0,
       "Cache-Control: private"},
      {kGet, Response("X-Other: a\r\n Cache-Control: no-store"), true, kForever, nullptr},
      {kGet, Response("Vary: Accept,\r\n  *"), false, 0, "Vary: *"},
      // Bare LF line ends, also mixed with CR LF.
      {kGet, "HTTP/1.0 200 OK\nCache-Control: no-store\n\n", false, 0, "Cache-Control: no-store"},
      {kGet, "HTTP/1.0 200 OK\nContent-Type: a\r\nSet-Cookie: x\n\r\n", false, 0, "Set-Cookie"},
      {kGet, "HTTP/1.0 200 OK\nCache-Control: max-age=7,\n private\n\n", false, 0,
       "Cache-Control: private"},
      {"GET http://a.test/ HTTP/1.0\nAuthorization: x\n\n", "HTTP/1.0 200 OK\n\n", false, 0,
       "Authorization"},
      // Neither the start line nor what follows the blank line is a field.
      {kGet, "HTTP/1.0 200 Set-Cookie: x\r\n\r\n", true, kForever, nullptr},
      {kGet, "HTTP/1.0 200 OK\r\n\r\nSet-Cookie: x\r\n\r\n", true, kForever, nullptr},
      {kGet, "HTTP/1.0 200 OK\n\nCache-Control: no-store\n\n", true, kForever, nullptr},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

TEST(KeepRules, LifetimeIsSMaxAgeElseMaxAgeElseExpiresMinusDate) {
  const Case cases[] = {
      {kGet, Response("Cache-Control: max-age=60"), true, 60, nullptr},
      {kGet, Response("Cache-Control: MAX-AGE=\"60\""), true, 60, nullptr},
      {kGet, Response("Cache-Control: public,max-age=007"), true, 7, nullptr},
      {kGet, Response("Cache-Control: max-age=60, s-maxage=30"), true, 30, nullptr},
      {kGet, Response("Cache-Control: s-maxage=90\r\nCache-Control: max-age=30"), true, 90,
       nullptr},
      {kGet, Response("Cache-Control: max-age=0, s-maxage=30"), true, 30, nullptr},
      // A directive given more than once counts with its smallest value.
      {kGet, Response("Cache-Control: max-age=60, max-age=30"), true, 30, nullptr},
      {kGet, Response("Cache-Control: max-age=30\r\nCache-Control: max-age=60"), true, 30, nullptr},
      {kGet, Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 09:49:37 GMT"), true, 3600, nullptr},
      {kGet, Response("Expires: Sunday, 06-Nov-94 08:50:37 GMT\r\n" + kDate), true, 60, nullptr},
      {kGet, Response(kDate + "\r\nExpires: Sun Nov  6 08:49:38 1994"), true, 1, nullptr},
      // The Date is the base, not now: a Date ahead of the clock (which makes no
      // age) gives Expires minus Date.
      {kGet,
       Response("Date: Mon, 07 Nov 1994 08:49:37 GMT\r\nExpires: Mon, 07 Nov 1994 08:59:37 GMT"),
       true, 600, nullptr},
      // Without a valid Date, the lifetime is counted from now.
      {kGet, Response("Expires: Sun, 06 Nov 1994 08:59:37 GMT"), true, 600, nullptr},
      {kGet, Response("Date: yesterday\r\nExpires: Sun, 06 Nov 1994 08:59:37 GMT"), true, 600,
       nullptr},
      // Of several Expires the earliest counts, of several Dates the latest.
      {kGet,
       Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 09:49:37 GMT\r\n" +
                "Expires: Sun, 06 Nov 1994 08:59:37 GMT"),
       true, 600, nullptr},
      {kGet,
       Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 08:59:37 GMT\r\n" +
                "Expires: Sun, 06 Nov 1994 09:49:37 GMT"),
       true, 600, nullptr},
      {kGet,
       Response("Date: Sun, 06 Nov 1994 08:39:37 GMT\r\n" + kDate +
                "\r\nExpires: Sun, 06 Nov 1994 08:59:37 GMT"),
       true, 600, nullptr},
      {kGet,
       Response(kDate + "\r\nDate: Sun, 06 Nov 1994 08:39:37 GMT" +
                "\r\nExpires: Sun, 06 Nov 1994 08:59:37 GMT"),
       true, 600, nullptr},
      // max-age or s-maxage present: Expires is not read at all.
      {kGet, Response("Cache-Control: max-age=60\r\nExpires: 0"), true, 60, nullptr},
      {kGet, Response("Cache-Control: s-maxage=60\r\n" + kDate + "\r\nExpires: " + kDate.substr(6)),
       true, 60, nullptr},
      {kGet,
       Response("Cache-Control: max-age=60\r\n" + kDate +
                "\r\nExpires: Sat, 05 Nov 1994 08:49:37 GMT"),
       true, 60, nullptr},
      // Large values saturate at 2^31.
      {kGet, Response("Cache-Control: max-age=2147483647"), true, 2147483647, nullptr},
      {kGet, Response("Cache-Control: max-age=2147483648"), true, kLongestLifetime, nullptr},
      {kGet, Response("Cache-Control: s-maxage=99999999999999999999999999999"), true,
       kLongestLifetime, nullptr},
      {kGet, Response(kDate + "\r\nExpires: Fri, 31 Dec 9999 23:59:59 GMT"), true, kLongestLifetime,
       nullptr},
      {kGet, Response("Expires: Tue, 06 Nov 2063 08:49:37 GMT"), true, kLongestLifetime, nullptr},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

// With no stated lifetime, a Last-Modified gives a tenth of the time from it to
// the Date (or now), at most a day; a stated lifetime, and an invalid directive,
// leave it unread.
TEST(KeepRules, ALastModifiedWithoutALifetimeGivesATenthOfItsAgeAtMostADay) {
  const Case cases[] = {
      {kGet, Response(kDate + "\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"), true, 360,
       nullptr},
      // Counted from now without a valid Date, and less any age on arrival.
      {kGet, Response("Last-Modified: Sun, 06 Nov 1994 07:49:37 GMT"), true, 360, nullptr},
      {kGet, Response(kDate + "\r\nAge: 60\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"), true,
       300, nullptr},
      // A day at most; the latest of several counts; other date forms count too.
      {kGet, Response(kDate + "\r\nLast-Modified: Sun, 06 Nov 1984 08:49:37 GMT"), true,
       kLongestHeuristic, nullptr},
      {kGet,
       Response(kDate + "\r\nLast-Modified: Sun, 06 Nov 1984 08:49:37 GMT\r\n" +
                "Last-Modified: Sunday, 06-Nov-94 08:39:37 GMT"),
       true, 60, nullptr},
      // Changed just now, or later than its Date: stale on arrival, kept to be
      // revalidated at every use (its Last-Modified is a validator).
      {kGet, Response(kDate + "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:30 GMT"), true, 0,
       nullptr},
      {kGet, Response(kDate + "\r\nLast-Modified: Mon, 07 Nov 1994 08:49:37 GMT"), true, 0,
       nullptr},
      // Not a date: as if it were not there.
      {kGet, Response(kDate + "\r\nLast-Modified: yesterday"), true, kForever, nullptr},
      // A stated lifetime wins, however short or long.
      {kGet,
       Response("Cache-Control: max-age=5\r\n" + kDate +
                "\r\nLast-Modified: Sun, 06 Nov 1984 08:49:37 GMT"),
       true, 5, nullptr},
      {kGet,
       Response(kDate + "\r\nExpires: Mon, 07 Nov 1994 08:49:37 GMT\r\n" +
                "Last-Modified: Sun, 06 Nov 1994 08:48:37 GMT"),
       true, 86400, nullptr},
      {kGet,
       Response("Cache-Control: max-age=soon\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"),
       false, 0, "max-age not a number"},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

TEST(KeepRules, StaleAtOnceOrWithoutAValidLifetimeIsNotKept) {
  const Case cases[] = {
      {kGet, Response("Cache-Control: max-age=0"), false, 0, "max-age=0"},
      {kGet, Response("Cache-Control: max-age=\"000\""), false, 0, "max-age=0"},
      {kGet, Response("Cache-Control: max-age=60\r\nCache-Control: max-age=0"), false, 0,
       "max-age=0"},
      {kGet, Response("Cache-Control: max-age=0, max-age=60"), false, 0, "max-age=0"},
      {kGet, Response("Cache-Control: max-age=0\r\nExpires: Sun, 06 Nov 2044 08:49:37 GMT"), false,
       0, "max-age=0"},
      {kGet, Response("Cache-Control: s-maxage=0"), false, 0, "s-maxage=0"},
      {kGet, Response("Cache-Control: s-maxage=0, max-age=60"), false, 0, "s-maxage=0"},
      {kGet, Response(kDate + "\r\nExpires: " + kDate.substr(6)), false, 0, "expired"},
      {kGet, Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 08:49:36 GMT"), false, 0, "expired"},
      {kGet,
       Response("Date: Sun, 06 Nov 1994 09:00:00 GMT\r\nExpires: Sun, 06 Nov 1994 08:59:59 GMT"),
       false, 0, "expired"},
      {kGet, Response("Expires: Sun, 06 Nov 1994 08:49:37 GMT"), false, 0, "expired"},  // now
      // A lifetime counted from a Date a day ago was used up before it arrived.
      {kGet,
       Response("Date: Sat, 05 Nov 1994 08:49:37 GMT\r\nExpires: Sat, 05 Nov 1994 08:59:37 GMT"),
       false, 0, "expired"},
      {kGet, Response(kDate + "\r\nExpires: 0"), false, 0, "Expires not a date"},
      {kGet, Response("Expires: -1"), false, 0, "Expires not a date"},
      {kGet, Response("Expires:"), false, 0, "Expires not a date"},
      {kGet, Response("Expires: Sun, 06 Nov 2044 08:49:37 GMT\r\nExpires: never"), false, 0,
       "Expires not a date"},
      {kGet, Response("Cache-Control: max-age=abc"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=-1"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=+5"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=5s"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=1.5"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age="), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=\"5"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: max-age=60, max-age=x"), false, 0, "max-age not a number"},
      {kGet, Response("Cache-Control: s-maxage=soon, max-age=60"), false, 0,
       "s-maxage not a number"},
      // A max-age that is no number still makes Expires ignored.
      {kGet, Response("Cache-Control: max-age=x\r\nExpires: 0"), false, 0, "max-age not a number"},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

// The age when received is the larger of Age and now minus Date; what is left of the
// stated lifetime after it is the lifetime from receipt, and nothing left is expired.
TEST(KeepRules, TheAgeWhenReceivedUsesUpTheLifetime) {
  const std::string kTenMinutesAgo = "Date: Sun, 06 Nov 1994 08:39:37 GMT";
  const Case cases[] = {
      {kGet, Response("Cache-Control: max-age=3600\r\nAge: 7200"), false, 0, "expired"},
      {kGet, Response("Cache-Control: max-age=3600\r\nAge: 3600"), false, 0, "expired"},
      {kGet, Response("Cache-Control: max-age=3600\r\nAge: 3599"), true, 1, nullptr},
      {kGet, Response("Cache-Control: max-age=3600\r\nage:  600 "), true, 3000, nullptr},
      {kGet, Response("Cache-Control: max-age=10, s-maxage=100\r\nAge: 50"), true, 50, nullptr},
      {kGet, Response("Age: 60\r\nCache-Control: s-maxage=30, max-age=100"), false, 0, "expired"},
      // The apparent age, from the Date, counts when it is the larger.
      {kGet, Response("Cache-Control: max-age=3600\r\n" + kTenMinutesAgo), true, 3000, nullptr},
      {kGet, Response("Cache-Control: max-age=3600\r\n" + kTenMinutesAgo + "\r\nAge: 60"), true,
       3000, nullptr},
      {kGet, Response("Cache-Control: max-age=3600\r\n" + kTenMinutesAgo + "\r\nAge: 900"), true,
       2700, nullptr},
      {kGet, Response("Cache-Control: max-age=600\r\n" + kTenMinutesAgo), false, 0, "expired"},
      {kGet, Response("Cache-Control: max-age=60\r\nDate: Sat, 05 Nov 1994 08:49:37 GMT"), false, 0,
       "expired"},
      // A Date ahead of now makes no age; an invalid one none either.
      {kGet, Response("Cache-Control: max-age=60\r\nDate: Sun, 06 Nov 1994 09:49:37 GMT"), true, 60,
       nullptr},
      {kGet,
       Response("Cache-Control: max-age=60\r\nDate: Sun, 06 Nov 1994 09:49:37 GMT\r\nAge: 10"),
       true, 50, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nDate: Sat, 05 Nov 1994 08:49:37"), true, 60,
       nullptr},
      // An Age that is not delta-seconds is ignored.
      {kGet, Response("Cache-Control: max-age=60\r\nAge: -5"), true, 60, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nAge: 1.5"), true, 60, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nAge: 90s"), true, 60, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nAge: \"90\""), true, 60, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nAge: 90, 91"), true, 60, nullptr},
      {kGet, Response("Cache-Control: max-age=60\r\nAge:"), true, 60, nullptr},
      // Of several valid Ages the largest counts, wherever it stands.
      {kGet, Response("Cache-Control: max-age=60\r\nAge: 10\r\nAge: 30\r\nAge: x"), true, 30,
       nullptr},
      {kGet, Response("Age: 30\r\nCache-Control: max-age=60\r\nAge: 10"), true, 30, nullptr},
      {kGet, Response("Age: 30\r\nAge: 90\r\nCache-Control: max-age=60"), false, 0, "expired"},
      // Expires minus Date is used up the same way.
      {kGet, Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 09:49:37 GMT\r\nAge: 600"), true, 3000,
       nullptr},
      {kGet, Response(kDate + "\r\nExpires: Sun, 06 Nov 1994 09:49:37 GMT\r\nAge: 3600"), false, 0,
       "expired"},
      {kGet, Response("Expires: Sun, 06 Nov 1994 08:59:37 GMT\r\nAge: 100"), true, 500, nullptr},
      {kGet, Response(kTenMinutesAgo + "\r\nExpires: Sun, 06 Nov 1994 09:39:37 GMT\r\nAge: 60"),
       true, 3000, nullptr},
      // No stated lifetime: kept with none, however old.
      {kGet, Response("Age: 7200"), true, kForever, nullptr},
      {kGet, Response("Age: 99999999999999999999\r\nDate: Mon, 01 Jan 0001 00:00:00 GMT"), true,
       kForever, nullptr},
      // Ages saturate as lifetimes do.
      {kGet, Response("Cache-Control: max-age=99999999999\r\nAge: 99999999999"), false, 0,
       "expired"},
      {kGet, Response("Cache-Control: max-age=2147483648\r\nAge: 2147483647"), true, 1, nullptr},
      {kGet, Response("Cache-Control: max-age=2147483648\r\nDate: Mon, 01 Jan 0001 00:00:00 GMT"),
       false, 0, "expired"},
      // Stale on arrival comes before the request's Authorization; a max-age that is
      // no number states no lifetime to use up.
      {kGetWithAuthorization, Response("Cache-Control: max-age=5\r\nAge: 9"), false, 0, "expired"},
      {kGetWithAuthorization, Response("Cache-Control: max-age=x\r\nAge: 9"), false, 0,
       "Authorization"},
      {kGet, Response("Cache-Control: max-age=x\r\nAge: 9"), false, 0, "max-age not a number"},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

// Whatever the clock says, the age and the lifetime are computed without overflow.
TEST(KeepRules, AnyClockGivesAVerdictWithoutOverflow) {
  const std::string kFirst = "Mon, 01 Jan 0001 00:00:00 GMT";
  const std::string kLast = "Fri, 31 Dec 9999 23:59:59 GMT";
  const struct {
    int64_t now;
    std::string response;
    bool keep;
    int64_t lifetime;
  } cases[] = {
      {INT64_MAX, Response("Cache-Control: max-age=60\r\nDate: " + kFirst), false, 0},
      {INT64_MAX, Response("Cache-Control: max-age=60\r\nDate: " + kLast), false, 0},
      {INT64_MAX, Response("Expires: " + kLast), false, 0},
      {INT64_MAX, Response("Date: " + kFirst + "\r\nExpires: " + kLast), false, 0},
      {INT64_MAX, Response("Age: 5\r\nDate: " + kFirst), true, kForever},
      {INT64_MIN, Response("Cache-Control: max-age=60\r\nAge: 10\r\nDate: " + kLast), true, 50},
      {INT64_MIN, Response("Expires: " + kFirst + "\r\nAge: 10"), true, kLongestLifetime - 10},
      {INT64_MIN, Response("Date: " + kFirst + "\r\nExpires: " + kLast), true, kLongestLifetime},
      {INT64_MIN + 1, Response("Date: " + kLast + "\r\nExpires: " + kFirst), false, 0},
  };
  for (const auto& c : cases) {
    const Verdict verdict = judge_response(kGet, c.response, c.now);
    EXPECT_EQ(verdict.keep, c.keep) << c.now << "\n" << c.response;
    EXPECT_EQ(verdict.lifetime_seconds, c.keep ? c.lifetime : 0) << c.now << "\n" << c.response;
    if (!c.keep) {
      EXPECT_STREQ(verdict.reason, "expired") << c.now << "\n" << c.response;
    }
  }
}

// Three directives lift the refusal in these rows: public, s-maxage and must-revalidate. A max-age
// by itself does not, and neither does proxy-revalidate. s-maxage=10 does two jobs, allowing the
// response to be kept and giving its lifetime of 10. Proxy-Authorization is a different field and
// does not trigger the rule.
TEST(KeepRules, AuthorizedRequestsAreKeptOnlyWhenTheResponseAllowsIt) {
  const Case cases[] = {
      {kGetWithAuthorization, Response(""), false, 0, "Authorization"},
      {"GET http://a.test/ HTTP/1.0\r\nauthorization:\r\n\r\n",
       Response("Cache-Control: max-age=9"), false, 0, "Authorization"},
      {kGetWithAuthorization, Response("Cache-Control: public"), true, kForever, nullptr},
      {kGetWithAuthorization, Response("Cache-Control: max-age=5, PUBLIC"), true, 5, nullptr},
      {kGetWithAuthorization, Response("Cache-Control: s-maxage=10"), true, 10, nullptr},
      {kGetWithAuthorization, Response("Cache-Control: must-revalidate, max-age=5"), true, 5,
       nullptr},
      {kGetWithAuthorization, Response("Cache-Control: proxy-revalidate"), false, 0,
       "Authorization"},
      {"GET http://a.test/ HTTP/1.0\r\nProxy-Authorization: x\r\n\r\n", Response(""), true,
       kForever, nullptr},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

TEST(KeepRules, WhenSeveralRulesApplyTheFirstInTheOrderWins) {
  const Case cases[] = {
      {kGet, Response("Cache-Control: no-store\r\nSet-Cookie: a"), false, 0, "Set-Cookie"},
      {kGet, Response("Cache-Control: no-cache, private, no-store"), false, 0,
       "Cache-Control: no-store"},
      {kGet, Response("Cache-Control: no-cache, private"), false, 0, "Cache-Control: private"},
      {kGet, Response("Pragma: no-cache\r\nCache-Control: no-cache"), false, 0,
       "Cache-Control: no-cache"},
      {kGet, Response("Vary: *\r\nPragma: no-cache"), false, 0, "Pragma: no-cache"},
      {kGet, Response("Cache-Control: max-age=0\r\nVary: *"), false, 0, "Vary: *"},
      {kGetWithAuthorization, Response("Cache-Control: max-age=0"), false, 0, "max-age=0"},
      {kGetWithAuthorization, Response("Expires: 0"), false, 0, "Expires not a date"},
      {kGetWithAuthorization, Response("Cache-Control: max-age=x"), false, 0, "Authorization"},
      {kGetWithAuthorization, Response("Cache-Control: max-age=x, public"), false, 0,
       "max-age not a number"},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: no-store\r\n\r\n",
       Response("Cache-Control: max-age=x"), false, 0, "max-age not a number"},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
}

TEST(KeepRules, AReloadIsARequestsNoCache) {
  // A row type of its own, because the answer is a plain yes or no with no lifetime or reason to
  // compare.
  const struct {
    std::string request;
    bool reload;
  } cases[] = {
      {kGet, false},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: no-cache\r\n\r\n", true},
      {"GET http://a.test/ HTTP/1.0\r\ncache-control: max-age=0, NO-CACHE\r\n\r\n", true},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: max-age=0\r\nCache-Control: no-cache\r\n\r\n",
       true},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: max-age=0,\r\n no-cache\r\n\r\n", true},
      {"GET http://a.test/ HTTP/1.0\nPragma: no-cache\n\n", true},
      {"GET http://a.test/ HTTP/1.0\r\nPRAGMA: No-Cache\r\n\r\n", true},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: max-age=0\r\n\r\n", false},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: no-store\r\n\r\n", false},
      {"GET http://a.test/ HTTP/1.0\r\nCache-Control: x=\"no-cache\"\r\n\r\n", false},
      {"GET http://a.test/ HTTP/1.0\r\nX-Cache-Control: no-cache\r\n\r\n", false},
      {"GET http://a.test/ HTTP/1.0\r\n\r\nPragma: no-cache\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_wants_reload(c.request), c.reload) << c.request;
}

// Values are compared exactly, but only after each request's fields of that name have been brought
// to one form: outer blanks dropped, folds turned into one space, repeated fields joined. So two
// Accept fields "a" and "b" equal a single "a, b" but not "a,b", and the double space inside "a
// b" is kept and matters. A field that is absent from both requests agrees. "Vary: *" disagrees
// even when the two requests are identical.
TEST(KeepRules, VaryAgreesWhenEveryNamedFieldHasTheSameValueInBothRequests) {
  const struct {
    std::string vary;  // the response's field lines
    // Unlike vary, the lines of stored and request carry their own CR LF, so an empty string means
    // that the request has no fields at all.
    std::string stored;
    std::string request;
    bool agrees;
  } cases[] = {
      {"", "Accept: a\r\n", "Accept: b\r\n", true},
      {"Vary:", "Accept: a\r\n", "Accept: b\r\n", true},
      {"Vary: Accept", "Accept: a\r\n", "Accept: a\r\n", true},
      {"Vary: Accept", "Accept: a\r\n", "Accept: b\r\n", false},
      {"Vary: Accept", "Accept: a\r\n", "Accept: A\r\n", false},  // values are exact
      {"Vary: Accept", "", "", true},
      {"Vary: Accept", "Accept: a\r\n", "", false},
      {"Vary: Accept", "", "Accept: a\r\n", false},
      {"Vary: Accept", "Accept:\r\n", "", false},  // empty is not absent
      {"Vary: Accept", "Accept:\r\n", "Accept:   \r\n", true},
      {"Vary: accept", "ACCEPT: a\r\n", "Accept: a\r\n", true},
      {"Vary: Accept", "Accept:a \t\r\n", "Accept: \ta\r\n", true},
      {"Vary: Accept", "Accept: a  b\r\n", "Accept: a b\r\n", false},
      {"Vary: Accept", "Accept: a\r\n", "Accept: a, b\r\n", false},
      // Several fields of a name are one value, joined with ", ".
      {"Vary: Accept", "Accept: a\r\nX: 1\r\nAccept: b\r\n", "Accept: a, b\r\n", true},
      {"Vary: Accept", "Accept: a\r\nAccept: b\r\n", "Accept: a,b\r\n", false},
      {"Vary: Accept", "Accept: b\r\nAccept: a\r\n", "Accept: a, b\r\n", false},
      // A fold, with the blanks around it, is one SP.
      {"Vary: Accept", "Accept: a,\r\n  b\r\n", "Accept: a, b\r\n", true},
      {"Vary: Accept", "Accept: a \r\n\t b\r\n", "Accept: a b\r\n", true},
      {"Vary: Accept", "Accept: a\r\n b\r\n", "Accept: ab\r\n", false},
      // Every named field counts, in one Vary or in several.
      {"Vary: Accept, Cookie", "Accept: a\r\nCookie: 1\r\n", "Cookie: 1\r\nAccept: a\r\n", true},
      {"Vary: Accept, Cookie", "Accept: a\r\nCookie: 1\r\n", "Accept: a\r\nCookie: 2\r\n", false},
      {"Vary: Accept\r\nVary: Cookie", "Cookie: 1\r\n", "Cookie: 2\r\n", false},
      {"Vary: Accept,\r\n Cookie", "Cookie: 1\r\n", "Cookie: 2\r\n", false},
      {"Vary: , Accept ,", "Accept: a\r\n", "Accept: a\r\n", true},
      {"Vary: *", "", "", false},
      {"Vary: Accept, *", "Accept: a\r\n", "Accept: a\r\n", false},
  };
  for (const auto& c : cases) {
    // An empty vary gives a response with no Vary field, which agrees with any pair of requests,
    // as the first row shows.
    const std::string response = Response(c.vary);
    // The last CR LF is the blank line that ends the block. It works only because c.stored is
    // empty or already ends its final line.
    const std::string stored = "GET http://a.test/ HTTP/1.0\r\n" + c.stored + "\r\n";
    const std::string request = "GET http://a.test/ HTTP/1.0\r\n" + c.request + "\r\n";
    EXPECT_EQ(vary_agrees(response, stored, request), c.agrees) << response << "stored:\n"
                                                                << stored << "request:\n"
                                                                << request;
    // Agreement has to be symmetric, so every row is run again with the two requests swapped. This
    // also covers cases that the table lists in one direction only, such as a value against an
    // empty one.
    EXPECT_EQ(vary_agrees(response, request, stored), c.agrees) << "both ways";
  }
  // Nothing after a request's blank line is a field, even where both lack the field.
  EXPECT_TRUE(vary_agrees(Response("Vary: Accept"), "GET / HTTP/1.0\r\n\r\nAccept: a\r\n",
                          "GET / HTTP/1.0\r\n\r\nAccept: b\r\n"));
  // Line ends do not take part in a value.
  EXPECT_TRUE(vary_agrees(Response("Vary: Accept"), "GET / HTTP/1.0\nAccept: a\n\n",
                          "GET / HTTP/1.0\r\nAccept: a\r\n\r\n"));
}

// What counts is a list member, not the field's presence: "Vary:" and "Vary: , ," name nothing.
// "*" does count as a name here. The last row needs all Vary fields to be read, since the first is
// empty and the name Cookie stands in the second.
TEST(KeepRules, HasVaryWhenVaryNamesAField) {
  EXPECT_FALSE(has_vary(Response("")));
  EXPECT_FALSE(has_vary(Response("Vary:")));
  EXPECT_FALSE(has_vary(Response("Vary: , ,")));
  EXPECT_FALSE(has_vary(Response("X-Vary: Accept")));
  EXPECT_TRUE(has_vary(Response("vary: Accept")));
  EXPECT_TRUE(has_vary(Response("Vary: *")));
  EXPECT_TRUE(has_vary(Response("Vary:\r\nVary: , Cookie")));
}

TEST(KeepRules, HostDiffersWhenItNamesAnotherHostThanTheUrl) {
  const struct {
    std::string fields;  // the request's field lines
    std::string url;
    bool differs;
  } cases[] = {
      {"Host: example.test", "http://example.test/", false},
      {"host: EXAMPLE.Test", "http://example.test/a", false},
      {"Host: example.test", "HTTP://Example.TEST/", false},
      // Ports take no part, on either side.
      {"Host: example.test:80", "http://example.test/", false},
      {"Host: example.test", "http://example.test:8080/", false},
      {"Host: example.test:8080", "http://example.test:80/", false},
      {"Host: example.test:http", "http://example.test/", true},
      {"Host: example.test:", "http://example.test/", true},
      // Another host, also one that only begins or ends like it.
      {"Host: other.test", "http://example.test/", true},
      {"Host: example.test.other", "http://example.test/", true},
      {"Host: example.tes", "http://example.test/", true},
      {"Host: www.example.test", "http://example.test/", true},
      {"Host: example.test", "http://example.test.other/", true},
      // Every Host field counts.
      {"Host: example.test\r\nHost: example.test:80", "http://example.test/", false},
      {"Host: example.test\r\nHost: other.test", "http://example.test/", true},
      {"Host: other.test\r\nX: 1\r\nHost: example.test", "http://example.test/", true},
      // An empty Host names no host.
      {"Host:", "http://example.test/", true},
      {"Host:  \t ", "http://example.test/", true},
      {"Host: :80", "http://example.test/", true},
      {"Host:", "http:///", true},
      // Without Host the request agrees, whatever the URL.
      {"", "http://example.test/", false},
      {"X-Host: other.test\r\nX-Forwarded-Host: other.test", "http://example.test/", false},
      {"", "/no/scheme", false},
      // Blanks and folds around the value.
      {"Host: \t example.test \t", "http://example.test/", false},
      {"Host:\r\n example.test", "http://example.test/", false},
      {"Host : example.test", "http://example.test/", false},
      // The URL's host ends at its first '/' or its end, as the host the proxy
      // connects to does.
      {"Host: example.test", "http://example.test", false},
      {"Host: example.test", "http://example.test:80", false},
      {"Host: example.test", "http://example.test/find?at=http://other.test/", false},
      {"Host: other.test", "http://example.test/find?at=http://other.test/", true},
      {"Host: example.test", "http://example.test?q=1", true},
      {"Host: example.test", "example.test/", true},
      {"Host: example.test", "", true},
      // Bracketed hosts are compared as text.
      {"Host: [::1]:80", "http://[::1]/", false},
      {"Host: [::1]", "http://[::2]:80/", true},
      {"Host: [", "http://[", false},
      {"Host: ]:", "http://]:/", false},
  };
  for (const auto& c : cases) {
    const std::string request =
        "GET " + c.url + " HTTP/1.0\r\n" + (c.fields.empty() ? "" : c.fields + "\r\n") + "\r\n";
    EXPECT_EQ(host_differs_from_url(request, c.url), c.differs) << request;
  }
  // Neither the start line nor what follows the blank line is a field; bare LFs end
  // lines.
  EXPECT_FALSE(host_differs_from_url("GET / Host: other.test\r\n\r\n", "http://a.test/"));
  EXPECT_FALSE(
      host_differs_from_url("GET / HTTP/1.0\r\n\r\nHost: other.test\r\n\r\n", "http://a.test/"));
  EXPECT_TRUE(host_differs_from_url("GET / HTTP/1.0\nHost: other.test\n\n", "http://a.test/"));
  EXPECT_FALSE(host_differs_from_url("GET / HTTP/1.0\nHost: a.test\n\n", "http://a.test/"));
  EXPECT_FALSE(host_differs_from_url("", "http://a.test/"));
}

// The forms have fixed widths, so a one-digit day is accepted only where asctime pads it with a
// blank. The clock passed in matters just for the two-digit year, where 94 near kNow means 1994.
// 29 February is taken in 2000 but not in 1900, which was no leap year. Second 60 is accepted and
// counts on into the next minute: 23:59:60 on 31 December 2016 gives 1483228800, the first second
// of 2017, while 61 is refused.
TEST(HttpDate, TheThreeFormsAndNothingElse) {
  const struct {
    const char* text;
    // An optional is needed because every number can be a real time: -1 is the last second of 1969
    // and 0 the first of 1970, so neither could stand for text that is not a date.
    std::optional<int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNow},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNow},
      {"Sun Nov  6 08:49:37 1994", kNow},
      {"Sun Nov 06 08:49:37 1994", kNow},
      {"sun, 06 NOV 1994 08:49:37 gmt", kNow},
      {"SUNDAY, 06-nov-94 08:49:37 Gmt", kNow},
      {" \tSun, 06 Nov 1994 08:49:37 GMT  ", kNow},
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNow},  // the day's name is not checked
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"Sun", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Son, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Now 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete form has the long name
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun  Nov 6 08:49:37 1994", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text, kNow), c.seconds) << c.text;
}

TEST(HttpDate, ATwoDigitYearIsTheOneWithinFiftyYearsOfNow) {
  const struct {
    const char* now;  // an IMF-fixdate
    const char* obsolete;
    const char* meant;
  } cases[] = {
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 01-Jan-25 00:00:00 GMT",
       "Mon, 01 Jan 2025 00:00:00 GMT"},
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 01-Jan-75 00:00:00 GMT",
       "Mon, 01 Jan 2075 00:00:00 GMT"},
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 01-Jan-76 00:00:00 GMT",
       "Mon, 01 Jan 1976 00:00:00 GMT"},
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 01-Jan-99 00:00:00 GMT",
       "Mon, 01 Jan 1999 00:00:00 GMT"},
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 29-Feb-00 00:00:00 GMT",
       "Mon, 29 Feb 2000 00:00:00 GMT"},
      {"Tue, 31 Dec 2024 23:59:59 GMT", "Monday, 01-Jan-75 00:00:00 GMT",
       "Mon, 01 Jan 1975 00:00:00 GMT"},  // this year is counted to its last second
      {"Mon, 01 Jan 2080 00:00:00 GMT", "Monday, 01-Jan-10 00:00:00 GMT",
       "Mon, 01 Jan 2110 00:00:00 GMT"},
      {"Mon, 01 Jan 2080 00:00:00 GMT", "Monday, 01-Jan-31 00:00:00 GMT",
       "Mon, 01 Jan 2031 00:00:00 GMT"},
      {"Mon, 01 Jan 2080 00:00:00 GMT", "Monday, 01-Jan-30 00:00:00 GMT",
       "Mon, 01 Jan 2130 00:00:00 GMT"},
      {"Mon, 01 Jan 1900 00:00:00 GMT", "Monday, 01-Jan-70 00:00:00 GMT",
       "Mon, 01 Jan 1870 00:00:00 GMT"},
      {"Wed, 01 Jan 2025 00:00:00 GMT", "Monday, 29-Feb-01 00:00:00 GMT", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<int64_t> now = parse_http_date(c.now, 0);
    ASSERT_TRUE(now) << c.now;
    const std::optional<int64_t> meant =
        c.meant == nullptr ? std::nullopt : parse_http_date(c.meant, 0);
    EXPECT_EQ(parse_http_date(c.obsolete, *now), meant) << c.obsolete << " at " << c.now;
  }
  // Any clock, however far off, gives a year and no overflow, or no date when the
  // year it gives has not four digits.
  EXPECT_TRUE(parse_http_date("Monday, 01-Jan-70 00:00:00 GMT", INT64_MAX));
  EXPECT_TRUE(parse_http_date("Monday, 01-Jan-30 00:00:00 GMT", INT64_MIN));
  EXPECT_FALSE(parse_http_date("Monday, 01-Jan-70 00:00:00 GMT", INT64_MIN)) << "the year -30";
  EXPECT_FALSE(parse_http_date("Friday, 01-Jan-49 00:00:00 GMT", INT64_MAX)) << "the year 10049";
}

// Formats t as the three forms with the C library's UTC calendar, as an oracle for
// the calendar computed here, over every year from 1 to 9999.
TEST(HttpDate, AgreesWithTheSystemsCalendarOverEveryYear) {
  // Indexed by tm_wday, which counts from Sunday as 0; the long names must keep the same order.
  static const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kLongNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  // Indexed by tm_mon, which counts from January as 0.
  static const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t first = -62135596800;  // 0001-01-01
  const int64_t last = 253402300799;   // 9999-12-31 23:59:59
  int checked = 0;
  // The step is 29 days, 1 hour and 7 seconds, so each year is hit about a dozen times and the
  // hour, minute and second drift along with the date instead of staying at midnight.
  for (int64_t t = first; t <= last; t += 86400 * 29 + 3607) {
    const time_t time = static_cast<time_t>(t);
    tm civil{};
    // A null result means that the C library cannot express this time, and civil would then hold
    // nothing to compare with.
    ASSERT_NE(gmtime_r(&time, &civil), nullptr);
    char imf[64], obsolete[64], asctime[64];
    // tm_year counts from 1900, so the first step has -1899 and gives year 1. The %04d below then
    // prints it as 0001, the four digits that the form requires.
    const int year = civil.tm_year + 1900;
    snprintf(imf, sizeof imf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[civil.tm_wday],
             civil.tm_mday, kMonthNames[civil.tm_mon], year, civil.tm_hour, civil.tm_min,
             civil.tm_sec);
    snprintf(obsolete, sizeof obsolete, "%s, %02d-%s-%02d %02d:%02d:%02d GMT",
             kLongNames[civil.tm_wday], civil.tm_mday, kMonthNames[civil.tm_mon], year % 100,
             civil.tm_hour, civil.tm_min, civil.tm_sec);
    // The day is printed with %2d and not %02d, giving the blank-padded "Nov  6" of this form.
    snprintf(asctime, sizeof asctime, "%s %s %2d %02d:%02d:%02d %04d", kDayNames[civil.tm_wday],
             kMonthNames[civil.tm_mon], civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec,
             year);
    // ASSERT ends the test at the first mismatch; an error in the calendar could otherwise print a
    // failure for each of more than a hundred thousand steps.
    ASSERT_EQ(parse_http_date(imf, kNow), t) << imf;
    // The clock must be t itself here, because two digits do not say which century is meant. With
    // kNow as the clock, a date in 1850 would print "50" and be read back as 1950.
    ASSERT_EQ(parse_http_date(obsolete, t), t) << obsolete;
    ASSERT_EQ(parse_http_date(asctime, kNow), t) << asctime;
    ++checked;
  }
  // Guards against a loop that hardly runs, for instance after a change to the bounds or the step.
  // The present values give 125753 steps.
  EXPECT_GT(checked, 100000);
}

}  // namespace

namespace {

const std::string kValidated =
    Response("ETag: W/\"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT\r\nServer: origin");

std::string Conditional(const std::string& fields) {
  return "GET http://example.test/ HTTP/1.0\r\n" + fields + "\r\n\r\n";
}

// If-None-Match by weak comparison, and decides alone when given; else
// If-Modified-Since against Last-Modified; fields that are no tags or dates count
// for nothing.
TEST(KeepRules, AConditionalRequestIsNotModifiedWhenItsValidatorMatches) {
  const struct {
    std::string request;
    std::string response;
    bool not_modified;
  } cases[] = {
      {Conditional("If-None-Match: \"v1\""), kValidated, true},
      {Conditional("If-None-Match: W/\"v1\""), kValidated, true},
      {Conditional("If-None-Match: \"v0\", \"a,b\" ,W/\"v1\""), kValidated, true},
      {Conditional("If-None-Match: \"v0\"\r\nIf-None-Match: \"v1\""), kValidated, true},
      {Conditional("If-None-Match: *"), kValidated, true},
      {Conditional("If-None-Match: \"v2\""), kValidated, false},
      {Conditional("If-None-Match: \"V1\""), kValidated, false},  // tags are exact
      {Conditional("If-None-Match: v1"), kValidated, false},      // not a tag
      // If-None-Match given, If-Modified-Since is not read.
      {Conditional("If-None-Match: \"v2\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"),
       kValidated, false},
      {Conditional("If-Modified-Since: Sun, 06 Nov 1994 07:49:37 GMT"), kValidated, true},
      {Conditional("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"), kValidated, true},
      {Conditional("if-modified-since: Sunday, 06-Nov-94 07:49:37 GMT"), kValidated, true},
      {Conditional("If-Modified-Since: Sun, 06 Nov 1994 07:49:36 GMT"), kValidated, false},
      {Conditional("If-Modified-Since: yesterday"), kValidated, false},
      // A date later than now is no condition.
      {Conditional("If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT"), kValidated, false},
      // No validator kept: nothing matches.
      {Conditional("If-None-Match: \"v1\""), Response("Server: origin"), false},
      {Conditional("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"), Response("Server: origin"),
       false},
      {Conditional("If-None-Match: \"v1\""), Response("ETag: v1"), false},
      {kGet, kValidated, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(not_modified(c.request, c.response, kNow), c.not_modified) << c.request << c.response;
    EXPECT_TRUE(is_conditional(c.request) || !c.not_modified) << c.request;
  }
  EXPECT_FALSE(is_conditional(kGet));
}

// The 304 carries the kept version and the validating and caching fields, none of
// the others, with CR LF line ends, folds flattened, and fits the room it asks.
TEST(KeepRules, TheNotModifiedHeadKeepsTheVersionAndTheCachingFields) {
  const std::string kept =
      "HTTP/1.1 200 OK\nDate: Sun, 06 Nov 1994 08:49:37 GMT\nContent-Length: 5\n"
      "ETag: \"v1\"\nCache-Control: max-age=60,\n public\nSet-Thing: x\nVary:Accept\n"
      "Expires: Sun, 06 Nov 1994 09:49:37 GMT\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT\n\n";
  std::string out(not_modified_size(kept), '\0');
  out.resize(not_modified_head(kept, out.data()));
  EXPECT_EQ(out,
            "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "ETag: \"v1\"\r\nCache-Control: max-age=60,  public\r\nVary: Accept\r\n"
            "Expires: Sun, 06 Nov 1994 09:49:37 GMT\r\n"
            "Last-Modified: Sun, 06 Nov 1994 07:49:37 GMT\r\n\r\n");
  // The most that a block can grow: every line a short field with a bare LF.
  std::string dense = "HTTP/1.0 200 OK\n";
  for (int i = 0; i < 100; ++i) dense += "Date:\n";
  dense += "\n";
  std::string room(not_modified_size(dense), '\0');
  EXPECT_LE(not_modified_head(dense, room.data()), room.size());
}

}  // namespace

namespace {

// no-cache is kept only with a validator, to be revalidated before every use.
TEST(KeepRules, NoCacheWithAValidatorIsKeptStaleAtOnce) {
  const Case cases[] = {
      {kGet, Response("Cache-Control: no-cache\r\nETag: \"x\""), true, 0, nullptr},
      {kGet,
       Response("Cache-Control: no-cache, max-age=60\r\n" + kDate +
                "\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"),
       true, 0, nullptr},
      {kGet, Response("Cache-Control: no-cache\r\nETag: x"), false, 0, "Cache-Control: no-cache"},
      {kGet, Response("Cache-Control: no-cache\r\nLast-Modified: soon"), false, 0,
       "Cache-Control: no-cache"},
      {kGet, Response("Cache-Control: no-cache, private\r\nETag: \"x\""), false, 0,
       "Cache-Control: private"},
  };
  ExpectVerdicts(std::begin(cases), std::end(cases));
  EXPECT_TRUE(has_validator(Response("ETag: W/\"x\"")));
  EXPECT_TRUE(has_validator(Response("Last-Modified: Sun, 06 Nov 1994 07:49:37 GMT")));
  EXPECT_FALSE(has_validator(Response("ETag: x\r\nLast-Modified: 0")));
}

// A revalidation adds the kept copy's validators to the request, as they were.
TEST(KeepRules, AConditionalRequestCarriesTheKeptValidators) {
  const struct {
    std::string request;
    std::string stored;
    std::string sent;
  } cases[] = {
      {kGet, Response("ETag: W/\"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"),
       "GET http://example.test/ HTTP/1.0\r\nHost: example.test\r\nIf-None-Match: W/\"v1\"\r\n"
       "If-Modified-Since: Sun, 06 Nov 1994 07:49:37 GMT\r\n\r\n"},
      {"GET http://h/ HTTP/1.0\n\n", Response("ETag: \"a\"\r\nETag: \"b\""),
       "GET http://h/ HTTP/1.0\nIf-None-Match: \"a\"\r\n\r\n"},
      // The block ends at its first blank line, however its lines end.
      {"GET http://h/ HTTP/1.0\r\nAccept: x\n\r\n\r\n", Response("ETag: \"a\""),
       "GET http://h/ HTTP/1.0\r\nAccept: x\nIf-None-Match: \"a\"\r\n\r\n"},
      {kGet, Response("ETag: bad\r\nLast-Modified: Sun, 06 Nov 1994 07:49:37 GMT"),
       "GET http://example.test/ HTTP/1.0\r\nHost: example.test\r\n"
       "If-Modified-Since: Sun, 06 Nov 1994 07:49:37 GMT\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out(c.request.size() + 2 * c.stored.size() + 64, '\0');
    out.resize(conditional_request(c.request, c.stored, out.data()));
    EXPECT_EQ(out, c.sent);
  }
}

// A 304 replaces the kept fields that it names, adds those it brings, and leaves
// the fields that describe the stored body and the connection as they were.
TEST(KeepRules, A304RefreshesTheKeptFieldsButThoseOfTheBody) {
  const std::string stored =
      "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nCache-Control: max-age=1\r\n"
      "Content-Length: 4\r\nETag: \"v1\"\r\nX-Old: kept\r\n\r\n";
  const std::string not_modified =
      "HTTP/1.1 304 Not Modified\nDate: Mon, 07 Nov 1994 08:49:37 GMT\n"
      "cache-control: max-age=60\nContent-Length: 0\nConnection: keep-alive\nX-New: added\n\n";
  std::string out(2 * (stored.size() + not_modified.size()) + 32, '\0');
  out.resize(refreshed_head(stored, not_modified, kNow, out.data()));
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nETag: \"v1\"\r\nX-Old: kept\r\n"
            "Date: Mon, 07 Nov 1994 08:49:37 GMT\r\ncache-control: max-age=60\r\n"
            "X-New: added\r\n\r\n");
  // A 304 without a Date was made now, and the first fetch's Age goes: the page
  // refreshed counts its age from the 304.
  const std::string aged =
      "HTTP/1.0 200 OK\r\nDate: Sat, 05 Nov 1994 08:49:37 GMT\r\nAge: 50\r\nETag: \"v1\"\r\n\r\n";
  const std::string undated = "HTTP/1.0 304 Not Modified\r\nCache-Control: max-age=60\r\n\r\n";
  std::string refreshed(2 * (aged.size() + undated.size()) + 64, '\0');
  refreshed.resize(refreshed_head(aged, undated, kNow, refreshed.data()));
  EXPECT_EQ(refreshed,
            "HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Cache-Control: max-age=60\r\n\r\n");
  EXPECT_EQ(judge_response(kGet, refreshed, kNow + 30).lifetime_seconds, 30);
  EXPECT_EQ(count_fields(stored), 5u);
}

// The date written is the one read back, over the years.
TEST(HttpDate, AFormattedDateIsReadBackAsItWas) {
  for (const int64_t seconds :
       {int64_t{0}, kNow, int64_t{951782400}, int64_t{4102444799}, int64_t{253402300799}}) {
    char out[kHttpDateSize];
    EXPECT_EQ(parse_http_date(format_http_date(seconds, out), kNow), seconds) << out;
  }
  char out[kHttpDateSize];
  EXPECT_EQ(format_http_date(kNow, out), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace

namespace {

// Stale on error: the page's stale-if-error or the option, whichever is more; never
// for pages that say they must be revalidated.
TEST(KeepRules, StaleIfErrorIsThePagesOrTheOptionsButNeverForRevalidatedPages) {
  const struct {
    std::string fields;
    int64_t option;
    int64_t allowance;
  } cases[] = {
      {"Cache-Control: max-age=1, stale-if-error=60", 0, 60},
      {"Cache-Control: max-age=1, stale-if-error=60", 90, 90},
      {"Cache-Control: max-age=1, stale-if-error=\"30\", stale-if-error=60", 0, 30},
      {"Cache-Control: max-age=1, stale-if-error=soon", 5, 5},
      {"Cache-Control: max-age=1", 0, 0},
      {"Cache-Control: max-age=1, must-revalidate, stale-if-error=60", 90, -1},
      {"Cache-Control: max-age=1, proxy-revalidate", 90, -1},
      {"Cache-Control: s-maxage=1, stale-if-error=60", 90, -1},
      {"Cache-Control: no-cache\r\nETag: \"x\"", 90, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stale_if_error_allowance(Response(c.fields), c.option), c.allowance) << c.fields;
  }
}

}  // namespace

namespace {

// The one pass gives what the three checks give one by one.
TEST(KeepRules, RequestTraitsAgreeWithTheChecksOneByOne) {
  const std::string url = "http://example.test/";
  const std::string heads[] = {
      kGet,
      "GET http://example.test/ HTTP/1.0\r\nPragma: no-cache\r\n\r\n",
      "GET http://example.test/ HTTP/1.0\r\nCache-Control: max-age=0, NO-CACHE\r\n\r\n",
      "GET http://example.test/ HTTP/1.0\r\nIf-Modified-Since: x\r\n\r\n",
      "GET http://example.test/ HTTP/1.0\nif-none-match: \"a\"\nHost: other.test\n\n",
      "GET http://example.test/ HTTP/1.0\r\nHost: EXAMPLE.test:80\r\nHost: \r\n\r\n",
      "GET http://example.test/ HTTP/1.0\r\nHost: example.test\r\n X-Folded: y\r\n\r\n",
  };
  for (const std::string& head : heads) {
    for (const std::string& target : {url, std::string("/no-scheme")}) {
      const RequestTraits traits = request_traits(head, target);
      EXPECT_EQ(traits.reload, request_wants_reload(head)) << head;
      EXPECT_EQ(traits.conditional, is_conditional(head)) << head;
      EXPECT_EQ(traits.host_differs, host_differs_from_url(head, target)) << head << target;
    }
  }
}

}  // namespace
