// Executes one request block against the variable pool, on the server
// thread. Two things the pool cannot be trusted with are handled here:
// - a set that the interpreter could not allocate room for would end its
//   instance, and every shared variable with it: room is tried first, and
//   a set that finds none answers RXSHV_MEMFL untouched;
// - a compound name whose tail resolves to more than 256 characters is
//   merged by the symbolic interface with other such names, and can break
//   the pool: those requests are executed through the direct interface with
//   the name derived here, or refused as a bad name when no interface of
//   the pool holds it (see pool_request.cpp);
// - a stem set copies its value into every tail the stem holds: the room
//   tried is for all those copies, counted here since the pool tells no
//   count.
#pragma once

#include "platform/rexx_binding.h"

// The pool's return flags for the block.
ULONG ShrExecute(PSHVBLOCK pshv);

// The longest value and name the pool holds: kPoolMaxLength
// (platform/rexx_binding.h).

// Tries to obtain cb bytes (and some room for the pool's own records) and
// gives them back at once; false when the process has no room for them.
bool ShrRoomFor(ULONG cb);
// Tests: make the next n room checks fail (after letting `after` pass); or
// let every check pass, so that the interpreter itself meets the shortage.
void ShrTestFailRoom(unsigned n, unsigned after = 0);
void ShrTestSkipRoom(bool skip);
// Tests: the bytes the last room check asked for; the next record of a
// stem's tails finds no memory.
ULONG ShrTestRoomAsked();
void ShrTestFailTailRecord();
// The tails counted for stem sets are forgotten: the pool they were counted
// in is gone (a forked child, a test's new package).
void ShrForgetTails();
