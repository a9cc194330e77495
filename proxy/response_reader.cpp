// response_reader.cpp - the response's status code, interim responses, header blocks
// and close, read as pure functions of the bytes that have come.
#include "response_reader.h"

namespace {

// Feeds text[scan->at, size) to the scan until a byte ends the number (or shows that
// there is none). Gives whether one did; at stays at that byte, so that every later
// call finds the scan ended.
bool feed_code(const char* text, int32_t size, CodeScan* scan) {
  for (; scan->at < size; ++scan->at) {
    if (!response_code_step(&scan->grammar, text[scan->at])) return true;
  }
  return scan->grammar.phase >= ResponseCodeScan::kEnded;
}

}  // namespace

bool code_readable(const char* text, int32_t size, CodeScan* scan) {
  return feed_code(text, size, scan) && !scan->never();
}

int32_t scanned_code(const CodeScan& scan) { return response_code_value(scan.grammar); }

int32_t block_code(const char* block, int32_t size) {
  CodeScan scan;
  // Read to the first byte that ends the number, at most to the block's end, which
  // ends the text as its zero byte would.
  for (; scan.at < size && !scan.grammar.known(); ++scan.at) {
    (void)response_code_step(&scan.grammar, block[scan.at]);
  }
  if (!scan.grammar.known()) (void)response_code_step(&scan.grammar, '\0');
  return scanned_code(scan);
}

Interim drop_interim(const char* area, int32_t held, int32_t capacity, int32_t* from,
                     ResponseReading* reading) {
  for (;;) {
    const char* block = area + *from;
    const int32_t size = held - *from;
    if (!code_readable(block, size, &reading->interim_code)) {
      return reading->interim_code.never() || size == capacity ? Interim::kFinal : Interim::kMore;
    }
    const int32_t code = scanned_code(reading->interim_code);
    if (code < 100 || code > 199) return Interim::kFinal;
    HeaderEnd& head = reading->interim_head;
    if (feed_response_header_end(&head, block + head.seen, size - head.seen) < 0) {
      return size == capacity ? Interim::kTooMuch : Interim::kMore;
    }
    reading->interim_bytes += head.end;
    if (reading->interim_bytes > kMostInterimBytes) return Interim::kTooMuch;
    *from += head.end;
    reading->interim_code = CodeScan{};
    head = HeaderEnd{};
  }
}

BlockSays read_header_block(ResponseReading* reading, const char* response,
                            std::string_view request_head, int64_t now_seconds) {
  const char* block = response + reading->block;
  const int32_t end = reading->head.end;
  const int32_t size = end - reading->block;
  const int32_t code = block_code(block, size);
  if (code >= 100 && code <= 199) {
    reading->block = end;
    reading->head = HeaderEnd{};
    reading->head.seen = end;
    return BlockSays::kInterim;
  }
  reading->head_done = true;
  reading->keep_alive = declares_keep_alive(block, size);
  if (code == 200) {
    reading->keep = judge_response(request_head, std::string_view(block, static_cast<size_t>(size)),
                                   now_seconds);
  }
  if (!status_carries_body(code)) {
    reading->size = end;
    return BlockSays::kFinal;
  }
  const int64_t body = declared_content_length(block, size);
  if (body == kInvalidLength) {
    reading->keep = Verdict{false, 0, nullptr};  // the caller says why, whatever its code
    return BlockSays::kBadLength;
  }
  if (body >= 0) reading->size = body > INT64_MAX - end ? INT64_MAX : end + body;
  return BlockSays::kFinal;
}

CloseSays judge_close(const ResponseReading& reading, int64_t stored) {
  if (stored == 0) return CloseSays::kWhole;
  if (!reading.head_done || (reading.size >= 0 && stored < reading.size)) return CloseSays::kCut;
  return CloseSays::kWhole;
}
