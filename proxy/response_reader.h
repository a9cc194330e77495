// response_reader.h - what an origin's response says as its bytes arrive: its status
// code, the interim 1xx responses before it, what its final header block says, and
// whether the origin's close ended it whole.
//
// The response comes in stretches, and each byte is looked at once however many
// stretches it comes in. A status code is read only once the byte after its last
// digit has come: until then more digits may follow, and a code read too soon would
// be wrong for good. Header blocks are read within their bounds only: the bytes
// after them may not be contents yet, so no zero byte need follow a block.
//
// Thread safety: pure functions of the bytes and of a reading that one thread (the
// origin fetch) owns. They take no lock, do no I/O, read no clock (the time is
// passed in) and allocate nothing, so they cannot fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "framing.h"
#include "http_parser.h"
#include "keep_rules.h"

// Where the reader of a status code has got to in a response's first bytes, read by
// the grammar of http_parser_get_response_code (ResponseCodeScan).
struct CodeScan {
  ResponseCodeScan grammar;
  int32_t at = 0;  // bytes of the text looked at so far

  // A zero byte ended the text before its first blank: it shows no code, ever.
  bool never() const { return grammar.phase == ResponseCodeScan::kNoCode; }
};

// Whether the status code can now be read from the size bytes at text, a response's
// first bytes (the same text, grown, on each call): the byte after its last digit,
// or whatever else ends the number (a blank, a byte that cannot begin it, a zero
// byte that ends the text), has arrived. Looks only at the bytes that came since the
// last call and reads no further than size. Once true, true on every later call;
// false for good once scan->never().
bool code_readable(const char* text, int32_t size, CodeScan* scan);

// The status code that a readable scan has read: what http_parser_get_response_code
// gives for the text.
int32_t scanned_code(const CodeScan& scan);

// The status code of a header block of size bytes at block, read as
// http_parser_get_response_code reads a whole text that ends after those bytes.
int32_t block_code(const char* block, int32_t size);

// The most bytes of interim responses a fetch drops before it gives up on the final
// one: an origin that sends nothing else holds a thread and a descriptor for nothing.
constexpr int32_t kMostInterimBytes = 64 * 1024;

// The reader's state, for one response from its first byte to its end.
struct ResponseReading {
  // Before the final response: interim 1xx responses are dropped as they end, never
  // stored or relayed (an HTTP/1.0 client would take one for the answer). The first
  // bytes are held in the fetch's own area until their status code shows whether
  // they begin an interim response.
  bool final_begun = false;   // the bytes held are the final response's: stored as they come
  CodeScan interim_code;      // the search for the held response's status code
  HeaderEnd interim_head;     // the search for the end of its header block, once it is 1xx
  int32_t interim_bytes = 0;  // bytes of interim responses dropped so far
  // The final response, from its first byte (offsets count from there).
  CodeScan code;            // the search for a readable status code
  HeaderEnd head;           // the search for the end of the current header block
  int32_t block = 0;        // where the current header block begins (after any 1xx)
  bool head_done = false;   // the final response's header block has ended
  bool keep_alive = false;  // its header block says that the origin keeps the connection
  int64_t size = -1;        // the whole response's size, once its header block gives it
  // Whether a 200 may be kept, judged on the final header block; reason null and
  // keep false when the block's length could not be read (read_header_block says so).
  Verdict keep{false, 0, nullptr};
};

enum class Interim {
  kMore,     // more bytes are needed to tell
  kFinal,    // the bytes from *from on begin the final response
  kTooMuch,  // interim responses past kMostInterimBytes, or one that the area cannot hold
};

// Drops the interim (1xx) responses that have ended from the bytes held at
// area[*from, held), moving *from past each, and tells whether what remains begins
// the final response. capacity is what the area can hold: bytes that fill it from
// *from on must be told about now. Bytes whose status code cannot be read (a zero
// byte comes before the first blank, or the area fills before the code ends) begin
// the final response too: they are relayed as they are, as a response without a
// code always was. *from only grows between calls; the caller may move the bytes
// left to the area's start, and *from with them, between calls.
Interim drop_interim(const char* area, int32_t held, int32_t capacity, int32_t* from,
                     ResponseReading* reading);

// What the header block just ended says, besides what read_header_block notes.
enum class BlockSays {
  kInterim,    // a 1xx: the final response's header block is searched for after it
  kFinal,      // the final header block, which tells where the response ends (if it can)
  kBadLength,  // the final header block, whose Content-Length is no valid number: nobody
               // can tell where the response ends, and it is never kept
};

// Reads the header block that has just ended, response[reading->block,
// reading->head.end), response being the final response's first byte. An interim
// block moves reading->block past it and starts the search for the next one. The
// final one sets head_done and keep_alive, and size: its end for a status that
// carries no body, the declared Content-Length after it otherwise, left at -1 when
// only the origin's close can tell. For a 200 it also judges whether the response may
// be kept (judge_response, with request_head and now_seconds); a block whose length
// is invalid is never kept, whatever its code.
BlockSays read_header_block(ResponseReading* reading, const char* response,
                            std::string_view request_head, int64_t now_seconds);

enum class CloseSays {
  kWhole,  // the response ended with the close: nothing came, or no length was given
  kCut,    // cut short: inside a header block, or before the declared length
};

// How a response of stored bytes (those of the final response) turns out when the
// origin's close ends it.
CloseSays judge_close(const ResponseReading& reading, int64_t stored);
