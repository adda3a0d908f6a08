// journal: the server's messages on standard error (the journal, under
// systemd), by a path that never holds up the thread that says them.
//
// Owns a bounded queue of lines (queue_max) and the thread that writes them
// to the descriptor given to journal_start(). journal_say() formats a line
// and queues it: it never writes, so the serving thread and the dome's lock
// never wait on a journal that does not take its input. When the queue is
// full the line is dropped and counted; once the writer gets a line through
// again it says how many were dropped. The same text said more than
// said_max times within said_window seconds is left out and counted; the
// next one after its window carries that count (or, when the text is
// forgotten for others, a line of its own says it).
//
// Threads: journal_start() once, from main(), before the others start;
// journal_say() and journal_flush() from any thread. Lines said before
// journal_start() wait in the queue.
//
// Failure: none reported: a line that cannot be written is counted with the
// dropped ones.
#pragma once
#include <cstddef>

constexpr size_t queue_max = 64;      // lines waiting to be written
constexpr size_t line_max = 512;      // bytes of one line, its end included
constexpr unsigned said_max = 5;      // times one text is written per window
constexpr double said_window = 60.0;  // seconds

void journal_start(int fd);
void journal_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Waits up to seconds for the queue to be written out; false if it was not.
bool journal_flush(double seconds);
