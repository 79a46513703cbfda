// Types, handles, codes and constants of the package's OS layer: semaphores,
// threads, the exit list and profiles, declared here and written against
// POSIX.
#pragma once

#include <cstdint>

// Same underlying types as the interpreter header uses, so that both headers
// may be included in either order (a repeated typedef of one type is legal).
typedef unsigned long ULONG;
typedef ULONG APIRET;
typedef ULONG HEV;   // event semaphore handle, 0 = none
typedef ULONG HMTX;  // mutex semaphore handle, 0 = none
typedef ULONG TID;   // thread id, 0 = none
typedef ULONG HAB;   // anchor block, 0 = none
typedef ULONG HINI;  // profile handle, 0 = none

// Return codes.
enum : APIRET {
    NO_ERROR = 0,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_NOT_OWNER = 288,
    ERROR_TOO_MANY_SEMAPHORES = 100,
    ERROR_TOO_MANY_SEM_REQUESTS = 291,
    ERROR_SEM_BUSY = 301,
    ERROR_TIMEOUT = 640,
    ERROR_MAX_THRDS_REACHED = 164,
};

// Timeouts for the wait and request calls.
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;
constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFul;

// Exit list request words (low byte the function, next byte the order).
constexpr ULONG EXLST_ADD = 1;
constexpr ULONG EXLST_REMOVE = 2;
constexpr ULONG EXLST_EXIT = 3;

// Termination codes passed to exit-list routines.
constexpr ULONG TC_EXIT = 0;
constexpr ULONG TC_HARDERROR = 1;
constexpr ULONG TC_TRAP = 2;
constexpr ULONG TC_KILLPROCESS = 3;

// DosExit action.
constexpr ULONG EXIT_THREAD = 0;
constexpr ULONG EXIT_PROCESS = 1;

// DosCreateThread flags.
constexpr ULONG CREATE_READY = 0;

typedef void (*PFNTHREAD)(ULONG arg);
typedef void (*PFNEXITLIST)(ULONG termCode);
