// journal: the queue of lines for standard error and its writer.
#include "alpaca/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "alpaca/journal_testing.h"
#include "diag/dtime.h"

// Passes text from the threads that say it to one detached writer thread, through a queue bounded
// at queue_max. journal_say() formats a line and runs it through journal_gate(), then queues or
// counts it under the lock; write_lines() takes lines out one at a time and writes them with the
// lock released, so a blocked descriptor holds up only the writer. journal_flush() waits until the
// queue is empty and the writer idle.
struct journal_state {
    std::mutex lock;
    std::condition_variable queued, written;  // the writer waits on one, journal_flush() on the other
    std::deque<std::string> lines;            // under lock; each ends in '\n'
    bool writing = false;                     // the writer has a line in hand
    unsigned long dropped = 0;                // lines dropped since the last count told
    said_record said;                         // the rate limit's record
    int fd = -1;
};
// Never destroyed: the writer waits on it for the life of the process, and
// a condition variable must not be destroyed under a waiter (at exit).
static journal_state &journal = *new journal_state;

static std::string left_out_note(const said_text &s) {
    return "shutterd-alpaca: " + std::to_string(s.left_out) + " more of these left out: " + s.text;
}

// A window runs from the text's first saying and does not slide. Said 8 times in 60 seconds, a
// text goes out 5 times and left_out reaches 3; the next saying after that carries the 3 and opens
// a new window with count 1.
std::vector<std::string> journal_gate(said_record &said, const std::string &text, double now) {
    std::vector<std::string> out;
    auto it = std::find_if(said.begin(), said.end(), [&](const said_text &s) { return s.text == text; });
    if (it == said.end()) {
        if (said.size() >= said_kept) {
            auto old = std::min_element(said.begin(), said.end(),
                                        [](const said_text &a, const said_text &b) { return a.last < b.last; });
            // The count would be lost with the entry, so it is told before the erase.
            if (old->left_out) out.push_back(left_out_note(*old));
            said.erase(old);
        }
        said.push_back({text, now, now, 1, 0});
        out.push_back(text);
        return out;
    }
    // Updated even when the text is left out, so a text still being repeated is not the one
    // forgotten.
    it->last = now;
    if (now - it->since >= said_window) {
        std::string line = text;
        if (it->left_out) line += " (" + std::to_string(it->left_out) + " more like it left out before)";
        *it = {text, now, now, 1, 0};
        out.push_back(line);
    } else if (it->count < said_max) {
        it->count++;
        out.push_back(text);
    } else {
        it->left_out++;
    }
    return out;
}

// The whole line, or false when the descriptor fails.
static bool write_all(int fd, const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static void write_lines() {
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> hold(journal.lock);
            journal.queued.wait(hold, [] { return !journal.lines.empty(); });
            line = std::move(journal.lines.front());
            journal.lines.pop_front();
            // Set under the same lock as the pop: otherwise journal_flush() could see an empty
            // queue while this line is still unwritten.
            journal.writing = true;
        }
        bool ok = write_all(journal.fd, line);
        unsigned long dropped = 0;
        {
            std::lock_guard<std::mutex> hold(journal.lock);
            if (!ok) journal.dropped++;
            // Takes the count and zeroes it in one step; if the note fails too, the count is added
            // back below, along with any drops made meanwhile.
            if (ok) std::swap(dropped, journal.dropped);
        }
        if (dropped) {
            std::string note = "shutterd-alpaca: " + std::to_string(dropped) +
                               " messages dropped: standard error did not take them in time\n";
            if (!write_all(journal.fd, note)) {
                std::lock_guard<std::mutex> hold(journal.lock);
                journal.dropped += dropped;
            }
        }
        {
            std::lock_guard<std::mutex> hold(journal.lock);
            journal.writing = false;
        }
        journal.written.notify_all();
    }
}

void journal_start(int fd) {
    // Set before the thread exists, so the writer can read it without the lock.
    journal.fd = fd;
    std::thread(write_lines).detach();
}

void journal_say(const char *format, ...) {
    char text[line_max];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text - 1, format, args);  // room for the '\n'
    va_end(args);
    double now = dtime();
    {
        std::lock_guard<std::mutex> hold(journal.lock);
        for (std::string &line : journal_gate(journal.said, text, now)) {
            // The gate has already counted this text as said, even if the full queue drops it
            // here.
            if (journal.lines.size() >= queue_max) {
                journal.dropped++;
                continue;
            }
            journal.lines.push_back(std::move(line) + "\n");
        }
    }
    journal.queued.notify_one();
}

bool journal_flush(double seconds) {
    std::unique_lock<std::mutex> hold(journal.lock);
    // Before journal_start() nothing empties the queue, so with lines waiting this runs out the
    // time and gives false.
    return journal.written.wait_for(hold, std::chrono::duration<double>(seconds),
                                    [] { return journal.lines.empty() && !journal.writing; });
}
