/* What the transport asks of the stub memory routines beyond allocate and free. */
#ifndef ZENTILE_STUB_MEMORY_H
#define ZENTILE_STUB_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The usable size of `block` (not null), as midl_user_allocate returned it: at least
   what the runtime asked for.
   The runtime checks no reply's length against the array it brought (the stubs carry
   no correlation checks), so the transport reads a reply array no further than this. */
size_t zentile_stub_block_size(const void *block);

#ifdef __cplusplus
}
#endif

#endif
