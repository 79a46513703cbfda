// The session server's connections take turns at the pool by combining: a
// connection thread publishes its prepared call on a stack, and whichever
// thread holds the turn takes every call it finds there, its own and the
// others', and runs them through the pool together, their blocks chained in
// one exchange. The pool serves one request at a time anyway; this way one
// running thread feeds it many per trip, instead of every request waiting
// for its own thread to be woken and take a lock.
//
// Invariants:
//  - A request is run exactly once, by the thread holding the turn, and
//    every field of it is read before its state is set to done: after that
//    the owner may return and its request is gone.
//  - No request is left on the stack with no thread holding the turn: the
//    owner pushes and then tries the turn; the holder gives up the turn and
//    then looks at the stack again (both sequentially consistent), so at
//    least one of them sees the other and runs it.
//  - An owner that sleeps does so only on its request's own state word,
//    after announcing it there; the runner wakes it only when announced. A
//    wake may reach the word after the owner has gone: futex waits allow
//    spurious returns, and their callers re-check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/rexx_binding.h"

#include "shr/shared_functions.h"

struct PoolTurn {
    ShrCall call;  // begun, not done
    PoolTurn* next;
    std::atomic<uint32_t> state;  // pending, pending with the owner asleep, done
};

// Runs the call, in this thread or another; returns once it is done.
void PoolTurnRun(PoolTurn* turn);
