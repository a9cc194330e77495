// perr_handler.cpp - the fatal check of a pthread call's result.
#include "perr_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "say.h"

void perr_handler(int err) {
  if (err == 0) return;
  say_perror("--------------------------------------perr_handler", err);
  std::exit(1);
}
