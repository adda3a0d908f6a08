// The line reader's seams for the tests (tests/controller, tests/fuzz):
// steps and state of controller/protocol.cpp that no caller of
// controller/protocol.h uses. Only the tests and protocol.cpp include it.
#pragma once

// The next text from the controller, or null when nothing arrived within
// 0.5 s (what is pending is then unchanged).
char *next_line();

inline constexpr unsigned LINE_BUF_SIZE = 1024;
// The reader's buffer, LINE_BUF_SIZE bytes; every text handed out is in it.
const char *line_buffer();
// The next line start not handed out yet, or null.
const char *pending_line();
// Forgets what the reader holds: the next text comes from a refill.
void reset_line_reader();
