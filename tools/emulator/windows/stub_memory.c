/* The server stub's memory routines: plain C heap, for the arrays it unmarshals. */
#include <stdlib.h>

#include <rpc.h>
#include <rpcndr.h>

void *__RPC_USER midl_user_allocate(size_t size) { return malloc(size); }

void __RPC_USER midl_user_free(void *pointer) { free(pointer); }
