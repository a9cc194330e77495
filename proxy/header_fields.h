// header_fields.h - walking the lines and fields of an HTTP header block.
//
// A header block is read as raw bytes, start line included, up to the blank line
// that ends it: a line ends with CR LF or with a bare LF (origins send both), and
// nothing after the blank line is looked at. Field names are compared ignoring
// ASCII case.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string_view>

// Whether name equals expected, ignoring ASCII case.
bool name_is(std::string_view name, std::string_view expected);

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// text without the blanks (SP, HTAB) at its start and end.
std::string_view trim_blanks(std::string_view text);

// The header line that begins after *at (the LF that ends the line before), without
// its line end, moving *at to that line's LF. False at the blank line that ends the
// block, at the block's end, and in every call after either. Start with *at at the
// start line's LF (block.find('\n')) to skip the start line.
bool next_line(std::string_view block, size_t* at, std::string_view* line);

// One field of a header block.
struct HeaderField {
  std::string_view name;   // without the blanks that may stand before the colon
  std::string_view value;  // from after the colon to the end of the field's last
                           // line, its line end excluded; a folded field's value
                           // holds the line ends and blanks of its folds
};

// The next field after *at, as next_line walks the lines; a field goes on over the
// lines after it that start with a blank (obsolete line folding). Lines without a
// colon, and the lines folded onto them, are passed over. False at the end of the
// block.
bool next_field(std::string_view block, size_t* at, HeaderField* field);
