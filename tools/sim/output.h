// shutterd-sim: what goes out on the master.
//
// Owns the answer lines waiting for their time (--delay), the chatty noise,
// and the echoes to expect back: while the slave echoes (ECHO, as on a
// freshly opened serial port), every line written to it comes straight back
// to the simulator, and answering that echo would start an endless ping-pong.
// Each line goes out in one write() and is recorded as TX (noise is not
// recorded); an answer that finds the pty's buffer full waits for room,
// noise is dropped. While no one else has the slave open, lines are dropped
// like bytes sent down a closed port. Called by main()'s loop. Never fails.
#pragma once
#include <string>
#include <vector>

// Queues the lines of one answer, each followed by line_end, to go out at
// due (steady-clock seconds) but never before an earlier answer.
void output_answer(const std::vector<std::string>& lines, const std::string& line_end, double due);

// Milliseconds until output_run has something to do (-1: nothing timed);
// noise says whether chatty noise is on and someone listens.
int output_timeout_ms(double now, bool noise);

// True while an answer waits for room in the pty (poll for POLLOUT).
bool output_blocked();

// Sends what is due at now; listening says another opener has the slave,
// noise as above, line_end ends noise lines.
void output_run(double now, bool listening, bool noise, const std::string& line_end);

// True (and forgotten) when text, a received line without its end, is the
// echo of a line sent in the last two seconds.
bool output_take_echo(const std::string& text, double now);
