// shutterd-sim: the slave's other openers and its exclusive-use flag.
//
// A pseudo-terminal slave keeps TIOCEXCL after its opener closes it, for as
// long as the simulator holds the master, so an unprivileged opener coming
// next (a restarted daemon worker) would get EBUSY. This module owns the
// count of other openers, learnt from inotify open/close events on the
// slave path; when the last of them closes it clears the flag through the
// simulator's own slave descriptor and drops the slave's unread input, as a
// real port forgets it on its last close. While anyone else has the slave
// open the flag is left alone. Where inotify turns out not to report opens
// of the slave (checked once at start), or with --scan-proc, it instead
// checks the flag every 200 ms and scans /proc/*/fd while it is set. A
// simulator run by an ordinary user sees only that user's processes there,
// and not even those that changed user: each of these counts as an opener.
// Called by main(): exclusive_start once before the slave's path is made
// known, then exclusive_handle when exclusive_fd() is readable and
// exclusive_tick when exclusive_timeout_ms() has passed.
#pragma once
#include <string>

// Starts following the openers of path, on which the simulator holds
// own_slave and nothing else: by inotify, or by scanning /proc when scan_proc
// is set. Never fails: when inotify cannot be used, note says why and the
// module scans /proc instead.
void exclusive_start(int own_slave, const std::string& path, bool scan_proc, std::string& note);

// The inotify descriptor to poll, or -1 when scanning /proc.
int exclusive_fd();
// Milliseconds until exclusive_tick has work: -1 with inotify, else until the
// next scan.
int exclusive_timeout_ms(double now);
// Takes in the pending open/close events.
void exclusive_handle();
// Scanning /proc: when a scan is due and the flag is set, clears it if no
// one else has the slave open.
void exclusive_tick(double now);

// True while another opener has the slave (always true when scanning /proc,
// which does not follow opens).
bool exclusive_in_use();
