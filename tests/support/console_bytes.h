// Test support: the exact bytes the daemon's printers write (diag/console.h),
// built from their parts so that tests state expected output plainly.
#pragma once
#include <string>

namespace t {

inline const std::string RED = "\033[1;31;40m";
inline const std::string GREEN = "\033[1;32;40m";
inline const std::string RESET = "\033[0;0;0m";
inline const std::string FRAME = "\n" + std::string(40, '*') + "\n";

// red/green on a terminal, red when redirected.
inline std::string red_tty(const std::string& msg) { return RED + msg + RESET; }
inline std::string green_tty(const std::string& msg) { return GREEN + msg + RESET; }
inline std::string red_notty(const std::string& msg) { return FRAME + msg + FRAME; }

// A warning's body: the message, or for a system warning the vwarn line.
inline std::string sys_body(const std::string& prog, const std::string& msg, const std::string& error_text) {
    return prog + ": " + msg + ": " + error_text + "\n";
}
// A warning as written to standard error: a terminal's, a redirected one's.
inline std::string warn_tty(const std::string& body) { return RED + body + RESET + "\n"; }
inline std::string warn_notty(const std::string& body) { return FRAME + body + FRAME + "\n"; }

}  // namespace t
