# Code for the x86 stack-walk tests: never run, only walked. Each function
# leaves its caller a different way to be found, so one walk takes every path:
#   _crash          its .eh_frame rules (no push): the return address at esp
#   __ZN4walk6middleEi  .eh_frame rules that save ebx and allocate 24 bytes
#   _outer          no call-frame information, an ebp frame: the ebp chain
#   _bottom         neither: a scan finds the return address after a call
#   _top            where the walk ends
# The labels after each call are the return addresses the test puts on the
# synthetic stack.
        .text
        .globl _top, _bottom, _outer, __ZN4walk6middleEi, _crash
        .globl _after_bottom, _after_outer, _after_middle, _after_crash

        .def _top; .scl 2; .type 32; .endef
_top:
        subl $12, %esp
        call _bottom
_after_bottom:
        addl $12, %esp
        ret

        .def _bottom; .scl 2; .type 32; .endef
_bottom:
        subl $28, %esp
        call _outer
_after_outer:
        addl $28, %esp
        ret

        .def _outer; .scl 2; .type 32; .endef
_outer:
        pushl %ebp
        movl %esp, %ebp
        subl $8, %esp
        pushl $7
        call __ZN4walk6middleEi
_after_middle:
        leave
        ret

        .def __ZN4walk6middleEi; .scl 2; .type 32; .endef
__ZN4walk6middleEi:
        .cfi_startproc
        pushl %ebx
        .cfi_def_cfa_offset 8
        .cfi_offset %ebx, -8
        subl $24, %esp
        .cfi_def_cfa_offset 32
        call _crash
_after_crash:
        addl $24, %esp
        .cfi_def_cfa_offset 8
        popl %ebx
        .cfi_restore %ebx
        .cfi_def_cfa_offset 4
        ret
        .cfi_endproc

        .def _crash; .scl 2; .type 32; .endef
_crash:
        .cfi_startproc
        movl $0, %eax
_crash_fault:
        movl (%eax), %eax
        ret
        .cfi_endproc

        .globl _crash_fault
        .globl _mainCRTStartup
        .def _mainCRTStartup; .scl 2; .type 32; .endef
_mainCRTStartup:
        call _top
        ret
