// keep_rules.cpp - the keep verdict, reloads, Vary and Host agreement, HTTP dates.
#include "keep_rules.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "header_fields.h"

namespace {

// Blanks, and the line ends that a folded field's value holds.
bool is_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A comma-separated list being read element by element.
struct List {
  std::string_view rest;  // what follows the last element given
  bool more = true;       // false once the last element has been given
};

// The next element of the list, without the spaces around it; empty elements are
// given too. A comma inside a quoted string (where a backslash escapes the byte
// after it) separates nothing. False when the list is used up.
bool next_element(List* list, std::string_view* element) {
  if (!list->more) return false;
  const std::string_view rest = list->rest;
  bool quoted = false;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      break;
    }
  }
  if (i >= rest.size()) {
    *element = trim_spaces(rest);
    list->more = false;
  } else {
    *element = trim_spaces(rest.substr(0, i));
    list->rest = rest.substr(i + 1);
  }
  return true;
}

// A directive of Cache-Control or Pragma: a name, and a value after "=" (without
// the quotes of a quoted string) when there is one.
struct Directive {
  std::string_view name;
  std::string_view value;
};

Directive split_directive(std::string_view element) {
  const size_t equals = element.find('=');
  if (equals == std::string_view::npos) return {element, {}};
  std::string_view value = trim_spaces(element.substr(equals + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return {trim_spaces(element.substr(0, equals)), value};
}

// delta-seconds: one or more digits, saturating at kLongestLifetime.
std::optional<int64_t> delta_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), kLongestLifetime);
  }
  return value;
}

// What the occurrences of one delta-seconds directive say.
struct Seconds {
  bool present = false;      // the directive is given at least once
  bool valid = true;         // every value given is delta-seconds
  int64_t value = kForever;  // the smallest valid value; kForever when none
};

void add_seconds(Seconds* seconds, std::string_view text) {
  seconds->present = true;
  const std::optional<int64_t> value = delta_seconds(text);
  if (value) {
    seconds->value = std::min(seconds->value, *value);
  } else {
    seconds->valid = false;
  }
}

// The directives of every field of one name (Cache-Control or Pragma) that the
// rules read.
struct Directives {
  bool no_store = false;
  bool is_private = false;
  bool no_cache = false;
  bool is_public = false;
  bool must_revalidate = false;
  bool proxy_revalidate = false;
  Seconds max_age;
  Seconds s_maxage;
  Seconds stale_if_error;
};

// Adds the directives of one field's value.
void add_directives(Directives* directives, std::string_view value) {
  List list{value};
  std::string_view element;
  while (next_element(&list, &element)) {
    if (element.empty()) continue;
    const Directive directive = split_directive(element);
    const std::string_view name = directive.name;
    if (name_is(name, "no-store")) {
      directives->no_store = true;
    } else if (name_is(name, "private")) {
      directives->is_private = true;
    } else if (name_is(name, "no-cache")) {
      directives->no_cache = true;
    } else if (name_is(name, "public")) {
      directives->is_public = true;
    } else if (name_is(name, "must-revalidate")) {
      directives->must_revalidate = true;
    } else if (name_is(name, "proxy-revalidate")) {
      directives->proxy_revalidate = true;
    } else if (name_is(name, "stale-if-error")) {
      add_seconds(&directives->stale_if_error, directive.value);
    } else if (name_is(name, "max-age")) {
      add_seconds(&directives->max_age, directive.value);
    } else if (name_is(name, "s-maxage")) {
      add_seconds(&directives->s_maxage, directive.value);
    }
  }
}

// Whether a Vary value names *.
bool names_any_field(std::string_view value) {
  List list{value};
  std::string_view element;
  while (next_element(&list, &element)) {
    if (element == "*") return true;
  }
  return false;
}

// What a response's header block says for the verdict, read in one pass.
struct ResponseFacts {
  bool set_cookie = false;
  bool vary_any = false;  // Vary names *
  Directives cache_control;
  Directives pragma;
  bool expires_present = false;
  bool expires_valid = true;             // every Expires is a date
  int64_t expires = INT64_MAX;           // the earliest valid Expires
  std::optional<int64_t> date;           // the latest valid Date
  int64_t age = 0;                       // the largest valid Age; 0 when none
  std::optional<int64_t> last_modified;  // the latest valid Last-Modified
};

ResponseFacts read_response(std::string_view head, int64_t now_seconds) {
  ResponseFacts facts;
  size_t at = head.find('\n');  // the start line takes no part
  HeaderField field;
  while (next_field(head, &at, &field)) {
    const std::string_view name = field.name;
    if (name_is(name, "set-cookie") || name_is(name, "set-cookie2")) {
      facts.set_cookie = true;
    } else if (name_is(name, "cache-control")) {
      add_directives(&facts.cache_control, field.value);
    } else if (name_is(name, "pragma")) {
      add_directives(&facts.pragma, field.value);
    } else if (name_is(name, "vary")) {
      facts.vary_any = facts.vary_any || names_any_field(field.value);
    } else if (name_is(name, "expires")) {
      facts.expires_present = true;
      const std::optional<int64_t> expires = parse_http_date(field.value, now_seconds);
      if (expires) {
        facts.expires = std::min(facts.expires, *expires);
      } else {
        facts.expires_valid = false;
      }
    } else if (name_is(name, "date")) {
      const std::optional<int64_t> date = parse_http_date(field.value, now_seconds);
      if (date) facts.date = facts.date ? std::max(*facts.date, *date) : *date;
    } else if (name_is(name, "age")) {
      const std::optional<int64_t> age = delta_seconds(trim_spaces(field.value));
      if (age) facts.age = std::max(facts.age, *age);
    } else if (name_is(name, "last-modified")) {
      const std::optional<int64_t> modified = parse_http_date(field.value, now_seconds);
      if (modified) {
        facts.last_modified =
            facts.last_modified ? std::max(*facts.last_modified, *modified) : *modified;
      }
    }
  }
  return facts;
}

// What a request's header block says for the verdict and for a reload.
struct RequestFacts {
  bool authorization = false;
  Directives cache_control;
  Directives pragma;
};

RequestFacts read_request(std::string_view head) {
  RequestFacts facts;
  size_t at = head.find('\n');
  HeaderField field;
  while (next_field(head, &at, &field)) {
    if (name_is(field.name, "authorization")) {
      facts.authorization = true;
    } else if (name_is(field.name, "cache-control")) {
      add_directives(&facts.cache_control, field.value);
    } else if (name_is(field.name, "pragma")) {
      add_directives(&facts.pragma, field.value);
    }
  }
  return facts;
}

Verdict not_kept(const char* reason) { return {false, 0, reason}; }

// The seconds from earlier to later: 0 when later is not after it, at most
// kLongestLifetime. One of the two is a date, whose four-digit year keeps it far
// from the ends of int64_t, so whatever the other is nothing here overflows: later
// minus the bound is only taken once later is past earlier, and later minus earlier
// only once it is under that bound.
int64_t seconds_between(int64_t earlier, int64_t later) {
  if (later <= earlier) return 0;
  return later - kLongestLifetime >= earlier ? kLongestLifetime : later - earlier;
}

// How long a response stays fresh counted from its Date (RFC 9111, 4.2.1):
// s-maxage, else max-age, else Expires minus base (its Date, or the time it was
// received when it has none), else kForever. 0 for an Expires at or before base.
int64_t stated_lifetime(const ResponseFacts& response, bool expires_counts, int64_t base) {
  const Directives& control = response.cache_control;
  if (control.s_maxage.present) return control.s_maxage.value;
  if (control.max_age.present) return control.max_age.value;
  if (expires_counts) return seconds_between(base, response.expires);
  return kForever;
}

// The lifetime that a response which states none is given (RFC 9111, 4.2.2): a
// tenth of the time from its Last-Modified to base, at most kLongestHeuristic;
// kForever without a Last-Modified. A page that changed long ago is likely to stay
// as it is for a while; one that changed just now, not.
int64_t heuristic_lifetime(const ResponseFacts& response, int64_t base) {
  if (!response.last_modified) return kForever;
  return std::min(seconds_between(*response.last_modified, base) / 10, kLongestHeuristic);
}

// A response's age when received (RFC 9111, 4.2.3): the larger of its Age and of
// its apparent age, now_seconds minus its Date (0 when the Date is later, or when
// there is none). At most kLongestLifetime, which no stated lifetime exceeds.
int64_t age_at_receipt(const ResponseFacts& response, int64_t now_seconds) {
  const int64_t apparent = response.date ? seconds_between(*response.date, now_seconds) : 0;
  return std::max(response.age, apparent);
}

// The bytes of one field's value in a request, as vary_agrees compares them: the
// values of all fields of that name in order, joined with ", ", each trimmed of
// the spaces around it, with each run of spaces that holds a line end (a fold)
// read as one SP. Read in place, a byte at a time.
struct CombinedValue {
  std::string_view head;
  std::string_view name;
  size_t at;               // where next_field goes on
  std::string_view value;  // the current field's trimmed value
  size_t pos = 0;          // the next byte of value to give
  size_t plain_until = 0;  // bytes of value before this are no part of a fold
  int separator = 0;       // bytes of ", " still to give before value
};

// Moves to the next field of the name; false when there is none.
bool next_value(CombinedValue* combined) {
  HeaderField field;
  while (next_field(combined->head, &combined->at, &field)) {
    if (!name_is(field.name, combined->name)) continue;
    combined->value = trim_spaces(field.value);
    combined->pos = 0;
    combined->plain_until = 0;
    return true;
  }
  return false;
}

// The next byte of the value, or -1 after its last byte.
int next_byte(CombinedValue* combined) {
  for (;;) {
    if (combined->separator > 0) return combined->separator-- == 2 ? ',' : ' ';
    const std::string_view value = combined->value;
    size_t& pos = combined->pos;
    if (pos < value.size()) {
      // A run of spaces is looked at once, from its start, so that long blanks cost
      // no more than other bytes.
      if (pos >= combined->plain_until && is_space(value[pos])) {
        size_t end = pos;
        bool fold = false;
        while (end < value.size() && is_space(value[end])) fold |= value[end++] == '\n';
        if (fold) {
          pos = end;
          return ' ';
        }
        combined->plain_until = end;  // blanks without a line end are compared as they are
      }
      return static_cast<unsigned char>(value[pos++]);
    }
    if (!next_value(combined)) return -1;
    combined->separator = 2;
  }
}

bool values_agree(std::string_view name, std::string_view stored_head, std::string_view head) {
  CombinedValue stored{stored_head, name, stored_head.find('\n'), {}};
  CombinedValue current{head, name, head.find('\n'), {}};
  // A field that is absent agrees only with an absent one.
  if (next_value(&stored) != next_value(&current)) return false;
  for (;;) {
    const int byte = next_byte(&stored);
    if (byte != next_byte(&current)) return false;
    if (byte < 0) return true;
  }
}

// The calendar is the standard library's: proleptic Gregorian, in days since
// 1970-01-01, computed without the C library's time zone or locale.
namespace chrono = std::chrono;

// The first and last days that a four-digit year can name.
constexpr chrono::sys_days kFirstDay{chrono::year{0} / chrono::January / 1};
constexpr chrono::sys_days kLastDay{chrono::year{9999} / chrono::December / 31};

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};

// The month's number, 1 to 12; 0 when name names none.
int month_of(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name_is(name, kMonths[i])) return i + 1;
  }
  return 0;
}

bool is_one_of(std::string_view name, const std::string_view (&names)[7]) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view day) { return name_is(name, day); });
}

// A number written with exactly the digits of text (at least one).
std::optional<int> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Seconds into the day of "HH:MM:SS" (a leap second, :60, allowed).
std::optional<int64_t> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const std::optional<int> hour = digits(text.substr(0, 2));
  const std::optional<int> minute = digits(text.substr(3, 2));
  const std::optional<int> second = digits(text.substr(6, 2));
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return int64_t{*hour} * 3600 + *minute * 60 + *second;
}

// The time of a date and a time of day; none when the date names no real day
// (month is 0 for a name that names no month). The year has four digits, or is
// within fifty years of such a year: well within the calendar's range.
std::optional<int64_t> compose(int year, int month, std::optional<int> day, std::string_view time) {
  const std::optional<int64_t> seconds = time_of_day(time);
  // A date names a year of four digits: a two-digit year read near the ends of
  // that range (by a clock far off) names none.
  if (!day || !seconds || year < 0 || year > 9999) return std::nullopt;
  const chrono::year_month_day date{chrono::year{year}, chrono::month{static_cast<unsigned>(month)},
                                    chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  return (chrono::sys_days{date} + chrono::seconds{*seconds}).time_since_epoch().count();
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> imf_fixdate(std::string_view text) {
  if (text.size() != 29 || !is_one_of(text.substr(0, 3), kDays) || text.substr(3, 2) != ", " ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[25] != ' ' ||
      !name_is(text.substr(26, 3), "GMT")) {
    return std::nullopt;
  }
  const std::optional<int> year = digits(text.substr(12, 4));
  if (!year) return std::nullopt;
  return compose(*year, month_of(text.substr(8, 3)), digits(text.substr(5, 2)), text.substr(17, 8));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> rfc850_date(std::string_view text, int64_t now_seconds) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || !is_one_of(text.substr(0, comma), kLongDays)) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(comma + 1);
  if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' || rest[10] != ' ' ||
      rest[19] != ' ' || !name_is(rest.substr(20, 3), "GMT")) {
    return std::nullopt;
  }
  const std::optional<int> two_digits = digits(rest.substr(8, 2));
  if (!two_digits) return std::nullopt;
  // The year with these last digits from 49 years before this year to 50 after it.
  // This year is held to four digits, the most a date can name, so that nothing
  // overflows whatever the clock says: today is held to those years' days before
  // the calendar, whose range of years is far narrower than the clock's, reads it.
  const chrono::sys_days today =
      std::clamp(chrono::floor<chrono::days>(chrono::sys_seconds{chrono::seconds{now_seconds}}),
                 kFirstDay, kLastDay);
  const int this_year = static_cast<int>(chrono::year_month_day{today}.year());
  int year = this_year - this_year % 100 + *two_digits;
  if (year > this_year + 50) year -= 100;
  if (year <= this_year - 50) year += 100;
  return compose(year, month_of(rest.substr(4, 3)), digits(rest.substr(1, 2)), rest.substr(11, 8));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> asctime_date(std::string_view text) {
  if (text.size() != 24 || !is_one_of(text.substr(0, 3), kDays) || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ') {
    return std::nullopt;
  }
  const std::optional<int> year = digits(text.substr(20, 4));
  if (!year) return std::nullopt;
  // The day is two digits, or a blank and one digit.
  const std::optional<int> day =
      text[8] == ' ' ? digits(text.substr(9, 1)) : digits(text.substr(8, 2));
  return compose(*year, month_of(text.substr(4, 3)), day, text.substr(11, 8));
}

}  // namespace

std::optional<int64_t> parse_http_date(std::string_view text, int64_t now_seconds) noexcept {
  text = trim_spaces(text);
  if (text.size() < 4) return std::nullopt;
  if (text[3] == ',') return imf_fixdate(text);
  if (text[3] == ' ') return asctime_date(text);
  return rfc850_date(text, now_seconds);
}

Verdict judge_response(std::string_view request_head, std::string_view response_head,
                       int64_t now_seconds) noexcept {
  const ResponseFacts response = read_response(response_head, now_seconds);
  const Directives& control = response.cache_control;
  if (response.set_cookie) return not_kept("Set-Cookie");
  if (control.no_store) return not_kept("Cache-Control: no-store");
  if (control.is_private) return not_kept("Cache-Control: private");
  // no-cache: may be kept, but used only once the origin has said it still holds,
  // which takes a validator to ask.
  const bool validator = has_validator(response_head);
  bool revalidate_always = control.no_cache && validator;
  if (control.no_cache && !revalidate_always) return not_kept("Cache-Control: no-cache");
  if (response.pragma.no_cache) return not_kept("Pragma: no-cache");
  if (response.vary_any) return not_kept("Vary: *");
  // Stale at once: not worth keeping for a revalidation at every use.
  if (control.s_maxage.value == 0) return not_kept("s-maxage=0");
  if (!control.s_maxage.present && control.max_age.value == 0) return not_kept("max-age=0");
  // Either directive makes a recipient ignore Expires.
  const bool expires_counts =
      !control.s_maxage.present && !control.max_age.present && response.expires_present;
  if (expires_counts && !response.expires_valid) return not_kept("Expires not a date");
  const int64_t base = response.date ? *response.date : now_seconds;
  // kForever when a directive has no valid value: that is not kept below.
  int64_t lifetime = stated_lifetime(response, expires_counts, base);
  if (lifetime == kForever && control.s_maxage.valid && control.max_age.valid) {
    lifetime = heuristic_lifetime(response, base);
  }
  // Stale on arrival, however little of its lifetime was used up on the way.
  const int64_t age = age_at_receipt(response, now_seconds);
  // Stale on arrival: kept only to be revalidated, which takes a validator.
  if (lifetime != kForever && age >= lifetime) {
    if (!validator) return not_kept("expired");
    revalidate_always = true;
  }
  const RequestFacts request = read_request(request_head);
  if (request.authorization && !control.is_public && !control.s_maxage.present &&
      !control.must_revalidate) {
    return not_kept("Authorization");
  }
  if (!control.s_maxage.valid) return not_kept("s-maxage not a number");
  if (!control.max_age.valid) return not_kept("max-age not a number");
  if (request.cache_control.no_store) return not_kept("request no-store");
  if (revalidate_always) return {true, 0, nullptr};
  // Counted from receipt, the age grows from there: fresh while it is under the
  // stated lifetime.
  return {true, lifetime == kForever ? kForever : lifetime - age, nullptr};
}

bool request_wants_reload(std::string_view request_head) noexcept {
  return request_traits(request_head, {}).reload;
}

namespace {

// Calls each(name) for every element of every Vary field of a response's header
// block, in order, while it gives true; gives false when it stopped early.
template <typename Each>
bool each_vary_element(std::string_view response_head, Each each) {
  size_t at = response_head.find('\n');
  HeaderField field;
  while (next_field(response_head, &at, &field)) {
    if (!name_is(field.name, "vary")) continue;
    List list{field.value};
    std::string_view element;
    while (next_element(&list, &element)) {
      if (!each(element)) return false;
    }
  }
  return true;
}

}  // namespace

bool has_vary(std::string_view response_head) noexcept {
  return !each_vary_element(response_head, [](std::string_view name) { return name.empty(); });
}

bool vary_agrees(std::string_view response_head, std::string_view stored_request_head,
                 std::string_view request_head) noexcept {
  return each_vary_element(response_head, [&](std::string_view name) {
    return name != "*" && (name.empty() || values_agree(name, stored_request_head, request_head));
  });
}

namespace {

// host without a port: a ':' and one or more digits at its end.
std::string_view without_port(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return host;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return host;
  }
  return host.substr(0, colon);
}

}  // namespace

bool host_differs_from_url(std::string_view request_head, std::string_view url) noexcept {
  return request_traits(request_head, url).host_differs;
}

namespace {

// The next entity-tag of an If-None-Match list after *at ([W/]"opaque", with commas
// and blanks between), without its W/ and quotes: weak comparison compares the
// opaque parts alone. "*" comes back as itself. False at the end, or at anything
// that is no entity-tag (the rest of the list is then not read).
bool next_entity_tag(std::string_view list, size_t* at, std::string_view* tag) {
  while (*at < list.size() && (list[*at] == ',' || is_blank(list[*at]))) ++*at;
  if (*at >= list.size()) return false;
  if (list[*at] == '*') {
    *tag = list.substr(*at, 1);
    ++*at;
    return true;
  }
  if (list.substr(*at, 2) == "W/") *at += 2;
  if (*at >= list.size() || list[*at] != '"') return false;
  const size_t close = list.find('"', *at + 1);
  if (close == std::string_view::npos) return false;
  *tag = list.substr(*at + 1, close - *at - 1);
  *at = close + 1;
  return true;
}

// The opaque part of an ETag value, as next_entity_tag gives it; none for a value
// that is no entity-tag (or is "*").
std::optional<std::string_view> entity_tag(std::string_view value) {
  value = trim_blanks(value);
  size_t at = 0;
  std::string_view tag;
  if (!next_entity_tag(value, &at, &tag) || tag == "*" || at != value.size()) return std::nullopt;
  return tag;
}

}  // namespace

bool is_conditional(std::string_view request_head) noexcept {
  return request_traits(request_head, {}).conditional;
}

bool not_modified(std::string_view request_head, std::string_view response_head,
                  int64_t now_seconds) noexcept {
  std::optional<std::string_view> etag;
  std::optional<int64_t> last_modified;
  size_t at = response_head.find('\n');
  HeaderField field;
  bool etag_seen = false;
  while (next_field(response_head, &at, &field)) {
    if (name_is(field.name, "etag") && !etag_seen) {
      etag_seen = true;  // the first counts
      etag = entity_tag(field.value);
    } else if (name_is(field.name, "last-modified")) {
      const std::optional<int64_t> modified = parse_http_date(field.value, now_seconds);
      if (modified) last_modified = last_modified ? std::max(*last_modified, *modified) : *modified;
    }
  }
  bool none_match_given = false;
  bool matched = false;
  std::optional<int64_t> since;
  at = request_head.find('\n');
  while (next_field(request_head, &at, &field)) {
    if (name_is(field.name, "if-none-match")) {
      none_match_given = true;
      size_t in = 0;
      std::string_view tag;
      while (next_entity_tag(field.value, &in, &tag)) {
        matched = matched || tag == "*" || (etag && tag == *etag);
      }
    } else if (name_is(field.name, "if-modified-since")) {
      // A date later than now is no valid condition (RFC 9110, 13.1.3).
      const std::optional<int64_t> date = parse_http_date(field.value, now_seconds);
      if (date && *date <= now_seconds) since = since ? std::min(*since, *date) : *date;
    }
  }
  // If-None-Match decides alone when given (RFC 9110, 13.2.2).
  if (none_match_given) return matched;
  return since && last_modified && *last_modified <= *since;
}

size_t not_modified_head(std::string_view response_head, char* out) noexcept {
  size_t size = 0;
  const auto put = [&](std::string_view text) {
    for (const char c : text) out[size++] = c == '\r' || c == '\n' ? ' ' : c;
  };
  const size_t line_end = response_head.find('\n');
  const std::string_view start = response_head.substr(0, line_end);
  put(start.substr(0, start.find(' ')));
  put(" 304 Not Modified");
  out[size++] = '\r';
  out[size++] = '\n';
  constexpr std::string_view kKept[] = {"etag",          "last-modified", "date",
                                        "cache-control", "expires",       "vary"};
  size_t at = line_end;
  HeaderField field;
  while (line_end != std::string_view::npos && next_field(response_head, &at, &field)) {
    bool kept = false;
    for (const std::string_view name : kKept) kept = kept || name_is(field.name, name);
    if (!kept) continue;
    put(field.name);
    put(": ");
    put(trim_blanks(field.value));
    out[size++] = '\r';
    out[size++] = '\n';
  }
  out[size++] = '\r';
  out[size++] = '\n';
  return size;
}

namespace {

// The fields that a 304 does not update in a kept response (RFC 9111, 3.2): those
// of the connection and those that describe the stored body's bytes.
bool updated_by_304(std::string_view name) {
  constexpr std::string_view kKept[] = {"content-length", "transfer-encoding", "connection",
                                        "keep-alive",     "content-encoding",  "content-range",
                                        "trailer",        "upgrade",           "proxy-connection"};
  for (const std::string_view kept : kKept) {
    if (name_is(name, kept)) return false;
  }
  return true;
}

// Whether head has a field named name.
bool has_field(std::string_view head, std::string_view name) {
  size_t at = head.find('\n');
  HeaderField field;
  while (next_field(head, &at, &field)) {
    if (name_is(field.name, name)) return true;
  }
  return false;
}

// Writes text at out[*size], line ends in folds read as blanks.
void put_flat(char* out, size_t* size, std::string_view text) {
  for (const char c : text) out[(*size)++] = c == '\r' || c == '\n' ? ' ' : c;
}

void put_field(char* out, size_t* size, const HeaderField& field) {
  put_flat(out, size, field.name);
  put_flat(out, size, ": ");
  put_flat(out, size, trim_blanks(field.value));
  out[(*size)++] = '\r';
  out[(*size)++] = '\n';
}

}  // namespace

bool has_validator(std::string_view response_head) noexcept {
  size_t at = response_head.find('\n');
  HeaderField field;
  while (next_field(response_head, &at, &field)) {
    if (name_is(field.name, "etag") && entity_tag(field.value)) return true;
    if (name_is(field.name, "last-modified") && parse_http_date(field.value, 0)) return true;
  }
  return false;
}

size_t conditional_request(std::string_view request_head, std::string_view stored_head,
                           char* out) noexcept {
  // The request's fields, up to the blank line that ends its block: the first LF
  // followed by an LF or by CR LF, as the block's end is found.
  size_t end = request_head.size();
  for (size_t at = request_head.find('\n'); at != std::string_view::npos;
       at = request_head.find('\n', at + 1)) {
    const std::string_view after = request_head.substr(at + 1);
    if (after.starts_with("\n") || after.starts_with("\r\n")) {
      end = at + 1;
      break;
    }
  }
  size_t size = 0;
  for (size_t i = 0; i < end; ++i) out[size++] = request_head[i];
  bool etag_seen = false, modified_seen = false;
  size_t at = stored_head.find('\n');
  HeaderField field;
  while (next_field(stored_head, &at, &field)) {
    if (name_is(field.name, "etag") && !etag_seen && entity_tag(field.value)) {
      etag_seen = true;
      put_field(out, &size, HeaderField{"If-None-Match", field.value});
    } else if (name_is(field.name, "last-modified") && !modified_seen &&
               parse_http_date(field.value, 0)) {
      modified_seen = true;
      put_field(out, &size, HeaderField{"If-Modified-Since", field.value});
    }
  }
  out[size++] = '\r';
  out[size++] = '\n';
  return size;
}

size_t count_fields(std::string_view head) noexcept {
  size_t count = 0;
  size_t at = head.find('\n');
  HeaderField field;
  while (next_field(head, &at, &field)) ++count;
  return count;
}

size_t refreshed_head(std::string_view stored_head, std::string_view not_modified,
                      int64_t now_seconds, char* out) noexcept {
  // A 304 without a Date was made now: so is the page it refreshes, whose old Date
  // would count its age from the first fetch. Its Age is the 304's, if any.
  const bool dated = has_field(not_modified, "date");
  size_t size = 0;
  const size_t line_end = stored_head.find('\n');
  std::string_view start = stored_head.substr(0, line_end);
  if (!start.empty() && start.back() == '\r') start.remove_suffix(1);
  put_flat(out, &size, start);
  out[size++] = '\r';
  out[size++] = '\n';
  size_t at = line_end;
  HeaderField field;
  while (line_end != std::string_view::npos && next_field(stored_head, &at, &field)) {
    if (name_is(field.name, "age") || (!dated && name_is(field.name, "date"))) continue;
    if (updated_by_304(field.name) && has_field(not_modified, field.name)) continue;
    put_field(out, &size, field);
  }
  if (!dated) {
    char date[kHttpDateSize];
    put_field(out, &size, HeaderField{"Date", format_http_date(now_seconds, date)});
  }
  at = not_modified.find('\n');
  while (at != std::string_view::npos && next_field(not_modified, &at, &field)) {
    if (updated_by_304(field.name)) put_field(out, &size, field);
  }
  out[size++] = '\r';
  out[size++] = '\n';
  return size;
}

int64_t stale_if_error_allowance(std::string_view response_head, int64_t option_seconds) noexcept {
  const ResponseFacts response = read_response(response_head, 0);
  const Directives& control = response.cache_control;
  if (control.must_revalidate || control.proxy_revalidate || control.no_cache ||
      control.s_maxage.present) {
    return -1;
  }
  const int64_t stated = control.stale_if_error.present && control.stale_if_error.valid
                             ? control.stale_if_error.value
                             : 0;
  return std::max(stated, option_seconds);
}

std::string_view format_http_date(int64_t seconds, char* out) noexcept {
  namespace chrono = std::chrono;
  const chrono::sys_seconds first{kFirstDay};
  const chrono::sys_seconds last = chrono::sys_seconds{kLastDay} + chrono::seconds{86399};
  // Held to what the dates' four-digit years can name, and compared before any
  // conversion, so that no clock value overflows.
  const chrono::sys_seconds time = seconds <= first.time_since_epoch().count() ? first
                                   : seconds >= last.time_since_epoch().count()
                                       ? last
                                       : chrono::sys_seconds{chrono::seconds{seconds}};
  const chrono::sys_days day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss clock{time - day};
  constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int written = std::snprintf(
      out, kHttpDateSize, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
      kDayNames[chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
      kMonthNames[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
      static_cast<long>(clock.seconds().count()));
  return std::string_view(out, written > 0 ? static_cast<size_t>(written) : 0);
}

RequestTraits request_traits(std::string_view request_head, std::string_view url) noexcept {
  const size_t scheme_end = url.find("://");
  std::optional<std::string_view> url_host;
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    url_host = without_port(rest.substr(0, rest.find('/')));
  }
  RequestTraits traits{};
  Directives cache_control, pragma;
  size_t at = request_head.find('\n');
  HeaderField field;
  while (next_field(request_head, &at, &field)) {
    const std::string_view name = field.name;
    if (name_is(name, "cache-control")) {
      add_directives(&cache_control, field.value);
    } else if (name_is(name, "pragma")) {
      add_directives(&pragma, field.value);
    } else if (name_is(name, "if-none-match") || name_is(name, "if-modified-since")) {
      traits.conditional = true;
    } else if (name_is(name, "host")) {
      const std::string_view host = without_port(trim_spaces(field.value));
      if (host.empty() || !url_host || !name_is(host, *url_host)) traits.host_differs = true;
    }
  }
  traits.reload = cache_control.no_cache || pragma.no_cache;
  return traits;
}
