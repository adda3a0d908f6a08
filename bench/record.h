// The simulated controller's record (its --log file): one line per command
// received and reply sent, "%.6f RX <text>" / "%.6f TX <text>", time stamps
// from gettimeofday. From it the benchmark learns when the daemon polled the
// controller and when a command reached the wire.
//
// read_record() returns what the file holds now (an unreadable file or
// malformed lines give fewer entries, never an error).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats.h"

struct RecordLine {
    int64_t t_ns;
    bool rx;           // received from the daemon (else sent to it)
    std::string text;  // escaped as in the file ("\r" is two characters)
};

std::vector<RecordLine> read_record(const std::string& path);

// The controller exchanges of each poll: from a received "SHUTTERSTATUS?" to
// the last line of the burst that follows it (status reply, pending command
// and its "OK"); lines less than 100 ms apart belong to one burst.
std::vector<Span> poll_exchanges(const std::vector<RecordLine>& record);

// The lock holds that shutterd-bound recorded ("<begin> <end>" per line, in
// gettimeofday seconds).
std::vector<Span> read_holds(const std::string& path);

// Time of the first received line starting with prefix at or after t_ns.
std::optional<int64_t> first_rx(const std::vector<RecordLine>& record, const std::string& prefix,
                                int64_t after_ns);
