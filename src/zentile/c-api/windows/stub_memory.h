/* What the transport asks of the stub memory routines beyond allocate and free. */
#ifndef ZENTILE_STUB_MEMORY_H
#define ZENTILE_STUB_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The size that midl_user_allocate was asked for when it returned `block` (not null).
   The runtime checks no reply's length against the array it brought (the stubs carry
   no correlation checks), so the transport reads a reply array no further than this. */
size_t zentile_stub_block_size(const void *block);

#ifdef __cplusplus
}
#endif

#endif
