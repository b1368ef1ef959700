/* zentile_seh_call in x64 assembly, with a scope table for the C runtime's
   __C_specific_handler: one scope over the guarded call, whose filter stores the
   exception code and accepts the exception, and whose target returns 1.

   Frame after the prologue (rsp is then the establisher frame that the filter gets):
     rsp+0  .. rsp+31   home space for the guarded call
     rsp+32             the outcome pointer, read by the filter
   40 bytes keep rsp 16-byte aligned at the call. The guard saves no non-volatile
   register, so the unwind to the target restores them all as the caller left them. */
#include "seh_guard.h"

__asm__(
    "  .text\n"
    "  .p2align 4\n"
    "  .globl zentile_seh_call\n"
    "  .def zentile_seh_call; .scl 2; .type 32; .endef\n"
    "  .seh_proc zentile_seh_call\n"
    "zentile_seh_call:\n"
    "  subq $40, %rsp\n"
    "  .seh_stackalloc 40\n"
    "  .seh_endprologue\n"
    "  movq %r8, 32(%rsp)\n"
    "  movq %rcx, %rax\n"
    "  movq %rdx, %rcx\n"
    ".Lzentile_guard_begin:\n"
    "  callq *%rax\n"
    /* keeps the return address, which the handler looks up, inside the scope */
    "  nop\n"
    ".Lzentile_guard_end:\n"
    "  movq 32(%rsp), %rdx\n"
    "  movl %eax, (%rdx)\n"
    "  xorl %eax, %eax\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    ".Lzentile_guard_target:\n"
    "  movl $1, %eax\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    "  .seh_handler __C_specific_handler, @except\n"
    "  .seh_handlerdata\n"
    "  .long 1\n"
    "  .rva .Lzentile_guard_begin, .Lzentile_guard_end, zentile_seh_filter, "
    ".Lzentile_guard_target\n"
    "  .text\n"
    "  .seh_endproc\n"
    "\n"
    /* LONG filter(EXCEPTION_POINTERS *rcx, void *establisher_frame rdx) */
    "  .p2align 4\n"
    "  .def zentile_seh_filter; .scl 3; .type 32; .endef\n"
    "zentile_seh_filter:\n"
    "  movq (%rcx), %rax\n" /* ->ExceptionRecord */
    "  movl (%rax), %eax\n" /* ->ExceptionCode */
    "  movq 32(%rdx), %rdx\n"
    "  movl %eax, (%rdx)\n"
    "  movl $1, %eax\n" /* EXCEPTION_EXECUTE_HANDLER */
    "  ret\n");
