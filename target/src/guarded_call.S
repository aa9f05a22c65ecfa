// OxkCallGuarded on the target: the frame of a __try/__except(EXCEPTION_EXECUTE_HANDLER) block.
//
// The compiler has no __try, so the frame is written here with its unwind data: the function's
// exception handler is OxkGuardedHandler (guarded.cpp), which unwinds to this frame and resumes
// at OxkGuardedResume with the exception code in eax.
//
// NTSTATUS OxkCallGuarded(POXK_GUARDED_ROUTINE Routine /* rcx */, PVOID Context /* rdx */);

        .text
        .p2align 4
        .globl  OxkCallGuarded
        .globl  OxkGuardedResume
        .def    OxkCallGuarded; .scl 2; .type 32; .endef
        .seh_proc OxkCallGuarded
OxkCallGuarded:
        subq    $40, %rsp               // home space for the callee, and 16-byte alignment
        .seh_stackalloc 40
        .seh_endprologue
        .seh_handler OxkGuardedHandler, @except
        movq    %rcx, %rax
        movq    %rdx, %rcx
        callq   *%rax                   // eax: the routine's status
        nop                             // keeps the return address inside this function's range
OxkGuardedResume:                       // rsp is the frame's own again, eax the status
        addq    $40, %rsp
        ret
        .seh_endproc
