// Controller protocol: commands, acknowledgements and the shutter status.
//
// Principles of operation
//   The host sends a command as its text and one "\r", in one write. The
//   controller answers with lines ending in "\n": a line containing "OK"
//   acknowledges; the status command is followed by "SHUTTERS?" and five
//   comma-separated values (1,1,1,1,1 all open; 0,0,0,0,0 all closed).
//
//   Everything the controller sends passes through the line reader
//   next_line(). It refills its 1024-byte buffer (at most 1023
//   bytes and a zero byte) until the data ends in "\n", until 0.5 s pass
//   without a byte, or until it is full, and hands the buffer out from one
//   line start to the next: each text handed out runs to the end of the
//   buffered data, later lines included (a zero byte that came from the
//   line ends a text, but line starts are looked for in all of the data,
//   and zero bytes that a line begins with are skipped, so "\0OK\r\n"
//   still hands out "OK\r\n").
//   A text keeps its content until the next refill.
//
//   write_cmd() sends a command and waits up to 1.0 s (tested before each
//   reader call, so one more refill may finish, but no later than 0.5 s
//   after the window) for a text containing "OK"; unread text already in
//   the reader counts. poll_device() drains what the controller sent since
//   the last cycle (until 0.5 s of silence, but never longer than the
//   poll's 1.0 s window, so a controller that never pauses cannot hold the
//   service's lock), sends "SHUTTERSTATUS?" and decodes the first text
//   handed out after the acknowledgement (its refills, too, end by 0.5 s
//   after the window). A line that trickles bytes without a line feed thus
//   holds a cycle, and the lock, for seconds, not minutes.
//
//   Callers: ping() once per worker before any other thread exists;
//   poll_device() and write_cmd() on the service loop's thread with the
//   service lock held. Nothing here is safe for concurrent use.
//
// Failure: nothing is reported here (a failed write has warned "Write
// error"); write_cmd/ping return 1, poll_device returns null.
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
