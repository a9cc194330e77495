// keep_rules.h - what a response lets a shared cache do with it, and for how long.
//
// The proxy keeps a 200 response for other clients only when nothing in it (or in
// the request it answers) marks it as one user's, as not to be stored, or as stale
// at once or on arrival (but no-cache with a validator, which is revalidated before
// every use). A kept response has a lifetime, after which the next request asks the
// origin whether it still holds (when it has a validator: the request is made
// conditional, and a 304 refreshes it) or fetches a new copy.
//
// Header blocks are given whole, start line included, up to and including the
// blank line, as raw bytes; line ends may be CR LF or a bare LF, and nothing after
// the blank line is read. Field names and directives are compared ignoring case; a
// directive counts among others in one field or spread over several fields of the
// same name; quoted strings may hold commas; a line that starts with a blank
// continues the field before it.
//
// Thread safety: pure functions of their arguments. They take no lock, do no I/O,
// read no clock (the time is passed in) and allocate nothing, so they cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The lifetime of a response that states none: kept with no expiry. An age is
// always under it, but it must not be added to a time.
constexpr int64_t kForever = INT64_MAX;

// The longest stated lifetime, in seconds: greater delta-seconds values, and
// greater spans between Expires and Date, count as this many (2^31).
constexpr int64_t kLongestLifetime = int64_t{1} << 31;

// The longest lifetime given to a response that states none but has a
// Last-Modified: a day.
constexpr int64_t kLongestHeuristic = 86400;

struct Verdict {
  bool keep;                 // may be stored and served to other clients
  int64_t lifetime_seconds;  // how long a kept response stays fresh, counted from
                             // when it was received: what its stated lifetime
                             // leaves after the age it had then, 1 to
                             // kLongestLifetime, or kForever when nothing states a
                             // lifetime; 0 when not kept, and for a kept response
                             // that must be revalidated before every use
  const char* reason;        // why not kept, a fixed printable text for the
                             // "NON CACHED: <reason>, page = <URL>" line; null when kept
};

// Whether a 200 response may be kept, judged from its header block and from the
// header block of the request it answers, received at now_seconds (seconds since
// the epoch, any value; it stands in for a missing or invalid Date, and dates the
// two-digit years of obsolete dates). Not kept, with these reasons, the first that
// applies winning:
//   "Set-Cookie"                 the response has Set-Cookie or Set-Cookie2;
//   "Cache-Control: no-store"    a Cache-Control directive of the response, with
//   "Cache-Control: private"       or without a value (no-cache="Set-Cookie"
//   "Cache-Control: no-cache"      counts; no-cache only without a validator:
//                                  with one, kept with a lifetime of 0, to be
//                                  revalidated before every use);
//   "Pragma: no-cache"           the response's Pragma has no-cache;
//   "Vary: *"                    Vary names * (alone or among field names);
//   "s-maxage=0"                 s-maxage is 0;
//   "max-age=0"                  max-age is 0 and there is no s-maxage;
//   "Expires not a date"         with neither s-maxage nor max-age: an Expires
//                                that is not an HTTP date ("0", empty, ...);
//   "expired"                    stale on arrival, without a validator: its age
//                                when received is at least its lifetime (an
//                                Expires at or before the Date is a lifetime of
//                                0, and so is a Last-Modified less than ten
//                                seconds before it); with a validator (an ETag,
//                                or a Last-Modified) it is kept with a lifetime
//                                of 0, to be revalidated before every use;
//   "Authorization"              the request has Authorization and the response
//                                has none of public, s-maxage, must-revalidate;
//   "s-maxage not a number"      an s-maxage, or a max-age, whose value is not
//   "max-age not a number"         delta-seconds (digits, bare or quoted);
//   "request no-store"           the request's Cache-Control has no-store.
// The stated lifetime (RFC 9111, 4.2.1) is s-maxage seconds, else max-age seconds,
// else Expires minus Date (minus now_seconds when there is no valid Date), else
// none; with none stated, a response with a Last-Modified is given a tenth of
// the time from its (latest valid) Last-Modified to its Date (or now_seconds),
// at most kLongestHeuristic (RFC 9111, 4.2.2). The age when received (RFC 9111, 4.2.3) is the
// larger of the Age value (delta-seconds; one that is not is ignored) and the apparent age,
// now_seconds minus the Date (0 when the Date is later, or when there is no valid Date). Otherwise
// kept, fresh for its lifetime minus that age, or for kForever when it has none, whatever the age.
// A directive given more than once counts with its smallest valid value; of several Expires the
// earliest counts (any that is not a date makes the response not kept), of several valid Dates the
// latest, of several valid Ages the largest. Spans and ages saturate at kLongestLifetime.
Verdict judge_response(std::string_view request_head, std::string_view response_head,
                       int64_t now_seconds) noexcept;

// Whether a request asks for a reload: its Cache-Control or its Pragma has
// no-cache. Such a request is fetched anew, and the new copy replaces the kept one.
bool request_wants_reload(std::string_view request_head) noexcept;

// Whether the request's Host field names another host than its URL does, so that
// the origin may answer for another site than the URL names. Hosts are compared
// ignoring ASCII case and without a port (a ':' and digits at the end); the URL's
// host is what follows its first "://" up to the next '/' (or its end), as the
// proxy cuts the host it connects to; the Host value is taken without the blanks
// around it. A request without Host agrees; one with Host fields agrees only when
// every one of them names the URL's host. A Host that is empty (once without its
// port), or any Host when the URL has no "://", disagrees.
bool host_differs_from_url(std::string_view request_head, std::string_view url) noexcept;

// Whether the response's Vary names any field (or *): only then does vary_agrees
// need to be asked before the response is served to another request.
bool has_vary(std::string_view response_head) noexcept;

// Whether a kept response, fetched for stored_request_head, may be served for
// request_head: true when its Vary names no field, or when each field it names has
// the same value in both requests; false when Vary names *. A field's value is the
// values of all the request's fields of that name, in order, joined with ", ",
// each without the blanks around it and with each line fold read as one SP; values
// are compared exactly, and a field that is absent agrees only with an absent one.
// Reads the three blocks in place (cost linear in their sizes for each name).
bool vary_agrees(std::string_view response_head, std::string_view stored_request_head,
                 std::string_view request_head) noexcept;

// The time an HTTP date stands for, in seconds since the epoch: the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37 GMT"
// (its two-digit year is the year with those last digits from 49 years before
// now_seconds' year to 50 years after it), and the asctime form
// "Sun Nov  6 08:49:37 1994". Names of days and months and "GMT" are read in any
// case, and the day's name is not checked against the date; blanks around the
// date are allowed. Anything else that does not follow one of the three forms
// exactly, or names no real day or time of day (23:59:60 is one), or a year outside
// 0000-9999 (which a two-digit year can come to with a clock far off), is no date
// (nullopt). The calendar is the standard library's (std::chrono), without the C
// library's time zone or locale.
std::optional<int64_t> parse_http_date(std::string_view text, int64_t now_seconds) noexcept;

// Whether a request has an If-None-Match or an If-Modified-Since field: only then
// can not_modified hold.
bool is_conditional(std::string_view request_head) noexcept;

// Whether a kept response answers a conditional request with 304 Not Modified (RFC
// 9110, 13.1): when the request has If-None-Match, one of its entity-tags matches
// the response's ETag by weak comparison (W/ ignored), or it lists *; otherwise
// when its If-Modified-Since (the earliest valid one) is not earlier than the
// response's Last-Modified (the latest valid one). A field that is no valid date
// or tag counts for nothing, and a response without the validator never matches.
bool not_modified(std::string_view request_head, std::string_view response_head,
                  int64_t now_seconds) noexcept;

// The header block of the 304 that stands for a kept response (RFC 9110, 15.4.5):
// the response's version, "304 Not Modified", and of its fields ETag,
// Last-Modified, Date, Cache-Control, Expires and Vary as they are (line ends in
// folds read as blanks), with CR LF line ends. Written at out, which must have room
// for not_modified_size(response_head) bytes; gives the bytes written.
size_t not_modified_head(std::string_view response_head, char* out) noexcept;

// The room that not_modified_head may need for response_head: the start line and
// every field written out, each with at most two bytes more than it had.
constexpr size_t not_modified_size(std::string_view response_head) {
  return 2 * response_head.size() + 32;
}

// Whether a response has a validator that a revalidation can send: an ETag that is
// an entity-tag, or a Last-Modified that is a date.
bool has_validator(std::string_view response_head) noexcept;

// The header block of request_head made conditional on the kept response whose
// header block is stored_head: If-None-Match with its ETag and If-Modified-Since with
// its Last-Modified (each when it has a valid one) added at the end, CR LF. Written at
// out, which must have room for request_head.size() + 2 * stored_head.size() + 64
// bytes; gives the bytes written.
size_t conditional_request(std::string_view request_head, std::string_view stored_head,
                           char* out) noexcept;

// The header block of a kept response refreshed by a 304 (RFC 9111, 3.2 and
// 4.3.4): the kept start line, the kept fields but those that the 304 also has (and
// but Age, which was the first fetch's), and then the 304's fields, except those of
// the connection and those that describe the stored body (Content-Length,
// Transfer-Encoding, Content-Encoding, Content-Range and the like), which stay as
// they were; a 304 without a Date is dated now_seconds. CR LF line ends, folds read
// as blanks. Written at out, which must have room for 2 * (stored_head.size() +
// not_modified.size()) + 64 bytes; gives the bytes written. Its cost is the product
// of the two blocks' fields: the caller bounds the 304's (count_fields).
size_t refreshed_head(std::string_view stored_head, std::string_view not_modified,
                      int64_t now_seconds, char* out) noexcept;

// The fields of a header block.
size_t count_fields(std::string_view head) noexcept;

// The room format_http_date writes in, its terminating zero included.
constexpr size_t kHttpDateSize = 32;

// The IMF-fixdate of seconds since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT"), held
// to the years 0000 to 9999, written at out[kHttpDateSize].
std::string_view format_http_date(int64_t seconds, char* out) noexcept;

// How many seconds past its lifetime a kept response may still be served when a
// revalidation finds its origin failing (RFC 5861): the response's stale-if-error
// (the smallest value given; none when a value is no delta-seconds), or
// option_seconds when that is more; -1 when it may never be served stale
// (must-revalidate, proxy-revalidate, no-cache, s-maxage).
int64_t stale_if_error_allowance(std::string_view response_head, int64_t option_seconds) noexcept;

// What the dispatcher asks of every request, in one pass over its header block:
// request_wants_reload, is_conditional and host_differs_from_url (with url), which
// each give one of them.
struct RequestTraits {
  bool reload;
  bool conditional;
  bool host_differs;
};
RequestTraits request_traits(std::string_view request_head, std::string_view url) noexcept;
