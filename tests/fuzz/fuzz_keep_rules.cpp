// Fuzz target: the keep rules on arbitrary header blocks, with the properties every
// answer must have. An input is a request, a response and a second request, apart
// at zero bytes, and optionally the clock in decimal seconds after a third one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "keep_rules.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The next part of the input up to a zero byte (or its end), moving *rest past it.
std::string_view Part(std::string_view* rest) {
  const size_t zero = rest->find('\0');
  const std::string_view part = rest->substr(0, zero);
  rest->remove_prefix(zero == std::string_view::npos ? rest->size() : zero + 1);
  return part;
}

constexpr int64_t kFirstDate = -62167219200;  // 0000-01-01 00:00:00
constexpr int64_t kLastDate = 253402300800;   // 9999-12-31 23:59:60

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view request = Part(&rest);
  const std::string_view response = Part(&rest);
  const std::string_view other = Part(&rest);
  const std::string clock(Part(&rest));
  const int64_t now = clock.empty() ? 784111777 : std::strtoll(clock.c_str(), nullptr, 10);

  const Verdict verdict = judge_response(request, response, now);
  Check(verdict.keep == (verdict.reason == nullptr));
  if (verdict.keep) {
    Check(verdict.lifetime_seconds == kForever ||
          (verdict.lifetime_seconds >= 1 && verdict.lifetime_seconds <= kLongestLifetime));
  } else {
    Check(verdict.lifetime_seconds == 0 && std::strlen(verdict.reason) > 0);
  }

  const bool agrees = vary_agrees(response, request, other);
  Check(agrees == vary_agrees(response, other, request));
  if (!has_vary(response)) Check(agrees);
  // Only Vary: * keeps a request from agreeing with itself, and it is never kept.
  if (!vary_agrees(response, request, request)) {
    Check(!judge_response(other, response, now).keep);
  }
  (void)request_wants_reload(request);
  // The second request's bytes stand for a URL.
  (void)host_differs_from_url(request, other);
  Check(!host_differs_from_url(request.substr(0, request.find('\n')), other));

  for (const std::string_view text : {request, response, other}) {
    const std::optional<int64_t> date = parse_http_date(text, now);
    if (date) Check(*date >= kFirstDate && *date <= kLastDate);
  }
  return 0;
}
