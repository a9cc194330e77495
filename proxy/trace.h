// trace.h - the proxy's diagnostic lines on standard output.
//
// Each call formats its text and hands it to the kernel with write(2) at once, with
// no stdio buffer and no stdio lock: a line reaches a pipe or a file when it
// happens, and threads that trace at the same moment do not queue behind one
// another's system calls. The text of one call is written in one piece whenever the
// kernel allows (pipes guarantee it up to PIPE_BUF bytes).
#pragma once

// printf-style: writes the formatted text as it is (add "\n" for a line).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// puts-style: writes text and a newline.
void trace_line(const char* text);
