// The processes that hold a shared object open (OPENERS), for the
// families whose objects live as long as someone has them open. Each
// open is counted under its process's identity, so that the opens of a
// process that died without closing them are taken back instead of
// keeping the object, or its table entry, for good; a process that ends
// through its normal exit leaves its opens with the object for good, as
// a start-up process leaves the system's objects to later processes.
//
// Every function but the exit registry is called under the lock that
// guards the object's open count, and the caller writes the total back
// to that count after each change, so that a reader of the count alone
// sees the same number. A process that dies half-way through one of them
// leaves at worst a record of its own, which is taken back as its other
// opens are.
#ifndef KT48_SYSOPENERS_H
#define KT48_SYSOPENERS_H

#include "_sysPlatform.h"

#include <kt48layout/openers.h>

// Counts one open of `self`. When every record is taken, the records of
// dead processes are taken back first; with none of them either, the
// open goes to the kept opens, which are not taken back if self dies.
// A take-back is logged as Openers_Reclaim logs it.
void Openers_Add(OPENERS *openers, procid_t self, const char *function, const char *what, int index = -1);

// Ends one open of `self`: from its record, or else from the kept opens,
// where its open went when it found no record (or when its exit hook
// kept it while another of its threads was still closing). False when
// there was none to end.
bool Openers_Remove(OPENERS *openers, procid_t self);

// Takes back the opens of every process that died, writing one level-4
// record "WARNING <what> opens of dead process <pid> reclaimed" (with
// " <index>" after `what` when index >= 0) for `function` for each.
// Each other process costs a look at the process table; self needs none.
// Returns the opens taken back.
uint32_t Openers_Reclaim(OPENERS *openers, procid_t self, const char *function, const char *what,
                         int index = -1);

// True when some live process, or a kept open, still holds the object:
// a look that changes nothing and stops at the first live record, for a
// caller that must not take the object's guard for every object it asks
// about (the guard's lock then only has to keep the openers still).
bool Openers_Held(const OPENERS *openers, procid_t self);

// Moves the opens of `self` to the kept opens: the object stays for
// later processes after self ends.
void Openers_Keep(OPENERS *openers, procid_t self);

// Opens counted: the records' and the kept ones.
uint32_t Openers_Total(const OPENERS *openers);

// No opens at all: for an object made afresh.
void Openers_Clear(OPENERS *openers);

// A family's part of the exit hook: it keeps the opens of this process
// (Openers_Keep under each object's guard) in every object the process
// holds open. Hooks run at this process's normal end (exit(), a return
// from main), before the library is unloaded, in the order of their
// registration, one at a time; not at _exit, a kill or a crash, and not
// in a forked child that did not register them itself. A hook must be
// safe while other threads of the process still run.
using OpenersKeepHook = void (*)(procid_t self);

// Registers hook once (a second registration of it changes nothing).
// Call it from the family's per-process initialisation, before its first
// open. A hook that cannot be registered (the registry is full, or the
// exit handler cannot be installed) is logged at level 4 for `function`;
// the process then runs on, and its opens of that family are taken back
// after its end as if it had died.
void Openers_KeepAtExit(OpenersKeepHook hook, const char *function);

#endif
