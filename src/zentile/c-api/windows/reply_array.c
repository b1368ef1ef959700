/* The reply array of Exchange as the client stub unmarshals it. The bytes on the wire
   are those of a unique pointer to a conformant array of unsigned char: the referent id
   (0: null), then for a non-null array its count and that many bytes. Unlike the
   runtime's own array routine, this one keeps the count, so that the transport can
   refuse a reply whose resp_len disagrees with it. Written in C: the stub raises
   through these frames. */
#include <string.h>

#include "engine_channel.h"

static ULONG read_u32(const unsigned char *at) {
  return (ULONG)at[0] | (ULONG)at[1] << 8 | (ULONG)at[2] << 16 | (ULONG)at[3] << 24;
}

unsigned char *__RPC_USER reply_array_UserUnmarshal(ULONG *flags, unsigned char *buffer,
                                                    reply_array *reply) {
  NDR_USER_MARSHAL_INFO info;
  if (NdrGetUserMarshalInfo(flags, 1, &info) != RPC_S_OK) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  const unsigned char *start = (const unsigned char *)info.Level1.Buffer;
  const unsigned char *end = start + info.Level1.BufferSize;
  if (buffer < start || buffer > end) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  size_t left = (size_t)(end - buffer);

  if (left < 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  const ULONG referent = read_u32(buffer);
  buffer += 4;
  left -= 4;
  if (referent == 0) {
    reply->bytes = NULL;
    reply->count = 0;
    return buffer;
  }
  if (left < 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  const ULONG count = read_u32(buffer);
  buffer += 4;
  left -= 4;
  if (count > left) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  /* One byte for an empty array, so that it stays distinct from a null one. */
  unsigned char *bytes = (unsigned char *)midl_user_allocate(count != 0 ? count : 1);
  if (bytes == NULL) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  if (count != 0) memcpy(bytes, buffer, count);
  reply->bytes = bytes;
  reply->count = count;
  return buffer + count;
}

void __RPC_USER reply_array_UserFree(ULONG *flags, reply_array *reply) {
  (void)flags;
  midl_user_free(reply->bytes);
  reply->bytes = NULL;
  reply->count = 0;
}

/* A reply only ever comes in: the client never sizes or marshals one. */
ULONG __RPC_USER reply_array_UserSize(ULONG *flags, ULONG size, reply_array *reply) {
  (void)flags;
  (void)size;
  (void)reply;
  RpcRaiseException(RPC_S_CANNOT_SUPPORT);
  return 0;
}

unsigned char *__RPC_USER reply_array_UserMarshal(ULONG *flags, unsigned char *buffer,
                                                  reply_array *reply) {
  (void)flags;
  (void)buffer;
  (void)reply;
  RpcRaiseException(RPC_S_CANNOT_SUPPORT);
  return NULL;
}
