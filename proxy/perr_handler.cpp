// perr_handler.cpp - the fatal check of a pthread call's result.
#include "perr_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void perr_handler(int err) {
  if (err == 0) return;
  char text[256];
  // GNU strerror_r: thread-safe, gives a pointer to the text (maybe a static one).
  const char* message = strerror_r(err, text, sizeof text);
  std::fprintf(stderr, "--------------------------------------perr_handler: %s\n", message);
  std::exit(1);
}
