/*
 * Turns steady-clock deadlines into poll() timeouts and picks the nearer of two.
 */
#include "tools/sim/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int ms_until(double when, double now) {
    // Rounding up turns 0.2 ms left into 1, not 0, which would make poll() return at once.
    return static_cast<int>(std::max(0.0, std::ceil((when - now) * 1000)));
}

int sooner(int a_ms, int b_ms) {
    if (a_ms < 0) return b_ms;
    if (b_ms < 0) return a_ms;
    return std::min(a_ms, b_ms);
}
