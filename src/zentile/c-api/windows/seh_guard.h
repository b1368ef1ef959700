/* The structured-exception guard around one remote call. g++ has no __try, and a C++
   catch does not see the exceptions that the RPC runtime raises, so the guarded frame
   is written by hand (seh_guard.c). */
#ifndef ZENTILE_SEH_GUARD_H
#define ZENTILE_SEH_GUARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*zentile_guarded_fn)(void *arg);

/* Calls call(arg) with a filter that accepts every exception. Returns 0 and stores the
   call's result in *outcome when it returns; returns 1 and stores the exception code in
   *outcome when an exception is raised while it runs. The frames between the guard and
   the exception are abandoned without running C++ destructors: `call` must not hold
   objects that need them. */
int zentile_seh_call(zentile_guarded_fn call, void *arg, int32_t *outcome);

#ifdef __cplusplus
}
#endif

#endif
