/* The stub memory routines of the RPC interface: plain C heap. The client stub
   allocates reply arrays with midl_user_allocate; the transport releases them with
   midl_user_free. */
#include <stdlib.h>

#include <rpc.h>
#include <rpcndr.h>

void *__RPC_USER midl_user_allocate(size_t size) { return malloc(size); }

void __RPC_USER midl_user_free(void *pointer) { free(pointer); }
