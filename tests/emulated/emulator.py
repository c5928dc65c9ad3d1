"""Runs a function of this process in an emulated x86-64 CPU with AVX-512.

The guest sees the host process's own address space: its page tables map
every readable host page at the same virtual address (writable where the host
page is), onto guest-physical pages that the emulator backs with the host
pages themselves.  So the emulated code reads and writes the real arrays, and
a call is set up as natively: arguments in registers, a return address (a
page of hlt) on a stack of our own, %fs at the host thread's TCB.

Only code that needs no operating system can run there: a system call, an
unmapped address or an instruction the emulated CPU lacks stops the run with
an error instead.
"""

import ctypes
import faulthandler
import mmap
import os
import sys

import numpy as np

PAGE = 4096
_TABLE_GPA = 0x1000_0000  # page-table pages
_DATA_GPA = 0x1_0000_0000  # host pages, in the order they were first mapped
_PRESENT, _WRITABLE = 0x1, 0x2
# x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
_XCR0 = 0xE7


def load(path):
    """The library at path, loaded globally: it also supplies names the
    emulator's extension needs (emulated.cpp), so it comes before that import."""
    return ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)


def _address(buffer):
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer))


class AddressSpace:
    """Four-level page tables mapping host pages at their own addresses."""

    def __init__(self, memory, pool_pages=8192):
        self.memory = memory
        # Table pages live in host memory the emulator is told about; the
        # pool is never moved or freed while the tables are in use.
        self.pool = mmap.mmap(-1, pool_pages * PAGE)
        self.entries = np.frombuffer(self.pool, dtype=np.uint64)
        self.pool_base = _address(self.pool)
        self.tables = {}
        self.pages = {}  # host page -> (guest-physical page, writable)
        self.next_gpa = _DATA_GPA
        self.root = self._table(("root",))

    @property
    def cr3(self):
        return _TABLE_GPA + self.root * PAGE

    def _table(self, key):
        index = self.tables.get(key)
        if index is None:
            index = len(self.tables)
            if (index + 1) * PAGE > len(self.pool):
                raise MemoryError("page-table pool exhausted")
            self.memory.page_insert(_TABLE_GPA + index * PAGE, self.pool_base + index * PAGE)
            self.tables[key] = index
        return index

    def _leaf(self, va):
        """The page table holding va's entry, linked in from the root."""
        parent = self.root
        for level, shift in (("pdpt", 39), ("pd", 30), ("pt", 21)):
            child = self._table((level, va >> shift))
            self.entries[parent * 512 + ((va >> shift) & 511)] = (
                _TABLE_GPA + child * PAGE
            ) | _PRESENT | _WRITABLE
            parent = child
        return parent

    def _map(self, va, writable):
        known = self.pages.get(va)
        if known is not None and known[1] == writable:
            return
        gpa = known[0] if known is not None else self.next_gpa
        if known is None:
            self.next_gpa += PAGE
            self.memory.page_insert(gpa, va)
        pt = self._leaf(va)
        self.entries[pt * 512 + ((va >> 12) & 511)] = gpa | _PRESENT | (_WRITABLE if writable else 0)
        self.pages[va] = (gpa, writable)

    def sync(self):
        """Maps the host pages that appeared (or changed) since the last call.
        Pages that went away stay mapped: only a faulty guest would touch them."""
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                perms = fields[1]
                if perms[0] != "r":
                    continue
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                if lo >= 1 << 47:  # the vsyscall page
                    continue
                writable = perms[1] == "w"
                for va in range(lo, hi, PAGE):
                    self._map(va, writable)


class GuestError(RuntimeError):
    pass


class Emulator:
    def __init__(self, thread_pointer, stack_bytes=8 << 20):
        import bochscpu
        import bochscpu.cpu
        import bochscpu.memory

        self.bochscpu = bochscpu
        self.space = AddressSpace(bochscpu.memory)
        self.stop_page = mmap.mmap(-1, PAGE)
        self.stop_page.write(b"\xf4" * PAGE)  # hlt
        self.stop_at = _address(self.stop_page)
        self.stack = mmap.mmap(-1, stack_bytes)
        self.stack_top = _address(self.stack) + stack_bytes
        self.thread_pointer = thread_pointer
        self.session = bochscpu.Session()
        self.session.missing_page_handler = self._missing_page
        self.hook = bochscpu.Hook()
        self.hook.hlt = self._halted
        self.hook.exception = self._exception

    def _missing_page(self, gpa):
        self.failure = f"guest-physical page {gpa:#x} unknown"
        self.session.stop()

    def _halted(self, session, cpu):
        session.stop()

    def _exception(self, session, cpu, vector, error):
        state = session.cpu.state
        self.failure = (
            f"exception {vector} (error {error:#x}) at rip {state.rip:#x}, cr2 {state.cr2:#x}"
        )
        session.stop()

    def _segment(self, selector, attr):
        s = self.bochscpu.Segment()
        s.base = 0
        s.limit = 0xFFFFFFFF
        s.selector = selector
        s.attr = attr
        s.present = True
        return s

    def _state(self, rip, args):
        cpu = self.bochscpu.cpu
        st = self.bochscpu.State()
        cpu.set_long_mode(st)
        cr0 = cpu.ControlRegister(st.cr0)
        cr0.MP = True
        cr0.EM = False
        cr4 = cpu.ControlRegister(st.cr4)
        cr4.OSFXSR = True
        cr4.OSXMMEXCPT = True
        cr4.OSXSAVE = True
        st.cr0 = int(cr0)
        st.cr4 = int(cr4)
        st.xcr0 = _XCR0
        st.cr3 = self.space.cr3
        code = cpu.SegmentFlags()
        for flag in ("A", "R", "E", "S", "P", "L"):
            setattr(code, flag, True)
        st.cs = self._segment(0x8, int(code))
        data = 0xC93  # ring 0 data, present, writable, 4 KiB granularity
        st.ss = self._segment(0x10, data)
        st.ds = self._segment(0x10, data)
        st.es = self._segment(0x10, data)
        st.gs = self._segment(0x10, data)
        fs = self._segment(0, data)
        fs.base = self.thread_pointer
        st.fs = fs
        st.mxcsr = 0x1F80  # the process's: round to nearest, exceptions masked
        st.fpcw = 0x37F
        st.rflags = 0x2
        # The return address, on a 16-byte aligned stack as at a call.
        rsp = (self.stack_top - 64) & ~0xF
        rsp -= 8
        ctypes.c_uint64.from_address(rsp).value = self.stop_at
        st.rsp = rsp
        for name, value in zip(("rdi", "rsi", "rdx", "rcx", "r8", "r9"), args):
            setattr(st, name, value)
        st.rip = rip
        return st

    def call(self, function, *args, timeout=600):
        """Runs function(*args) (integer or pointer arguments) to its return.
        Raises GuestError when it stops anywhere else."""
        self.space.sync()
        rip = ctypes.cast(function, ctypes.c_void_p).value
        self.session.cpu.state = self._state(rip, args)
        self.failure = None
        # A runaway guest cannot be interrupted from Python: end the process.
        faulthandler.dump_traceback_later(timeout, exit=True)
        try:
            self.session.run([self.hook])
        finally:
            faulthandler.cancel_dump_traceback_later()
        state = self.session.cpu.state
        if self.failure is None and state.rip != self.stop_at + 1:
            self.failure = f"stopped at rip {state.rip:#x}"
        if self.failure is not None:
            raise GuestError(self.failure)
        return state.rax


def main(library, group):
    """Runs one group of emulated.cpp's calls; exit status 0 when every result
    matched, 1 on a mismatch, 2 when the guest stopped short.

    Meant for a process of its own: the emulator's extension fails in its
    exit handlers, so the process ends with os._exit."""
    lib = load(library)
    lib.polylj_emu_thread_pointer.restype = ctypes.c_uint64
    lib.polylj_emu_order.restype = ctypes.c_void_p
    lib.polylj_emu_run.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_long]
    if not lib.polylj_emu_native_avx2():
        print("this CPU lacks AVX2, which the checks compare the filters with")
        return 2
    emulator = Emulator(lib.polylj_emu_thread_pointer())
    jobs = lib.polylj_emu_prepare(group.encode(), 1)
    try:
        emulator.call(lib.polylj_emu_run, lib.polylj_emu_order(), 0, jobs)
    except GuestError as e:
        print(f"{group}: the emulated run stopped: {e}")
        return 2
    report = ctypes.create_string_buffer(1 << 16)
    failures = lib.polylj_emu_check(report, len(report))
    print(f"{group}: {jobs} calls, {failures} mismatches")
    print(report.value.decode(), end="")
    return 1 if failures else 0


if __name__ == "__main__":
    status = main(sys.argv[1], sys.argv[2])
    sys.stdout.flush()
    os._exit(status)
