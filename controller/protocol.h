// Controller protocol: commands, their acknowledgement and the shutter
// status, over the serial line (serial.h).
//
// A command goes out as its text and "\r" in one write. The controller
// answers in lines ending in "\n": one containing "OK" acknowledges, and
// the status command's is followed by "SHUTTERS?" and five comma-separated
// values (1,1,1,1,1 all open; 0,0,0,0,0 all closed).
//
// Bounds, whatever the controller does: write_cmd() and poll_device() stop
// waiting 1.0 s after they start, and return by 0.5 s after that at the
// latest (the refill under way ends), so a controller that chatters or
// trickles bytes without a line feed holds a cycle, and the service's lock,
// for seconds, not minutes. poll_device() first drains what the controller
// sent since the last cycle, until 0.5 s of silence, within that window.
//
// The line reader: everything the controller sends passes through
// next_line(). It refills its 1024-byte buffer (at most 1023 bytes and a
// zero byte) until the data ends in "\n", until 0.5 s pass without a byte,
// or until it is full, and hands the buffer out from one line start to the
// next: a text runs to the end of the buffered data, later lines included
// (a zero byte from the line ends it; zero bytes a line begins with are
// skipped, so "\0OK\r\n" still hands out "OK\r\n"). A text keeps its
// content until the next refill; unread text counts for the next
// acknowledgement.
//
// Threads: ping() once per worker, before any other thread exists;
// poll_device() and write_cmd() on the service loop's thread with the
// service's lock held. Nothing here is safe for concurrent use.
//
// Failure: nothing is reported here (a failed write has warned "Write
// error"); write_cmd and ping return 1, poll_device returns null.
#pragma once

extern char status_text[16];  // "opened\n", "closed\n" or "intermediate\n"

// Sends cmd + "\r" (cmd shorter than 1023 bytes); 0 when acknowledged
// within the 1.0 s window, 1 otherwise.
int write_cmd(const char *cmd);

// Asks for the shutter state; status_text, rewritten, on success; null when
// the acknowledgement or the status line does not come within 1.0 s of the
// start, or the first text after the acknowledgement has no "SHUTTERS?".
char *poll_device();

// 0 when the controller acknowledges "PING?", 1 otherwise.
int ping();
