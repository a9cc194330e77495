// perr_handler.h - the fatal check of a pthread call's result.
#pragma once

// Returns at once when err is 0. Otherwise writes
// "--------------------------------------perr_handler: <error text>\n" to standard
// error and ends the process with status 1. pthread functions return their error
// number rather than setting errno, so the result itself is what is passed here.
void perr_handler(int err);
