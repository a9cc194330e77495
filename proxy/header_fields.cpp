// header_fields.cpp - lines and fields of a header block.
#include "header_fields.h"

#include <cstddef>
#include <string_view>

namespace {

char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool name_is(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lower_case(name[i]) != lower_case(expected[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool next_line(std::string_view block, size_t* at, std::string_view* line) {
  if (*at == std::string_view::npos || *at + 1 >= block.size()) return false;
  const size_t begin = *at + 1;
  *at = block.find('\n', begin);
  *line = block.substr(begin, *at == std::string_view::npos ? *at : *at - begin);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  if (!line->empty()) return true;
  *at = std::string_view::npos;  // what follows the blank line is no part of the block
  return false;
}

bool next_field(std::string_view block, size_t* at, HeaderField* field) {
  std::string_view line;
  while (next_line(block, at, &line)) {
    const size_t colon = line.find(':');
    // A folded line whose field was passed over, or a line that is no field.
    if (is_blank(line.front()) || colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    const char* value_begin = line.data() + colon + 1;
    const char* value_end = line.data() + line.size();
    while (*at != std::string_view::npos && *at + 1 < block.size() && is_blank(block[*at + 1])) {
      (void)next_line(block, at, &line);  // true: the line starts with a blank
      value_end = line.data() + line.size();
    }
    field->name = name;
    field->value = std::string_view(value_begin, static_cast<size_t>(value_end - value_begin));
    return true;
  }
  return false;
}
