// The console's seams for the tests (tests/diag): the five printer variants
// that initial_setup() chooses from. Code prints through the selections in
// diag/console.h; only the tests and diag/console.cpp include this.
#pragma once

int r_pr_(const char *fmt, ...);       // red, for a terminal
int g_pr_(const char *fmt, ...);       // green, for a terminal
int r_pr_notty(const char *fmt, ...);  // an alert framed by lines of asterisks
int r_WARN(const char *fmt, ...);      // a warning, for a terminal
int s_WARN(const char *fmt, ...);      // a warning framed by lines of asterisks
