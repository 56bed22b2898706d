#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/: well-formed inputs that take each
target past its first checks. Regression inputs (files named regression-*) are
kept as they were found and never written here."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def message(**fields):
    names = ["kind", "processId", "dumpType", "threadIdAddr", "exceptionInfoAddr", "assertionRecordAddr",
             "customInfoAddr", "customInfoCount", "requestEventHandle", "doneEventHandle", "serverMutexHandle",
             "pythonInfoAddr", "pythonInfoLenAddr", "itemValueListAddr", "itemKeyListPtrAddr", "itemValueLenAddr",
             "itemCountAddr"]
    return struct.pack("<17I", *[fields.get(n, 0) for n in names])


# The pipe: a registration and its acknowledgement; every choice after them is
# the ordinary one (0).
registration = message(kind=1, processId=4242, threadIdAddr=0x1000, exceptionInfoAddr=0x1004,
                       assertionRecordAddr=0x1008)
put("pipe_connection", "register-and-ack", registration + registration + bytes(96))
put("pipe_connection", "short-register", registration[:52] + registration[:52] + bytes(96))


class Image:
    """A client memory image at client address `base`."""

    def __init__(self, base):
        self.base, self.data = base, bytearray()

    def add(self, data):
        address = self.base + len(self.data)
        self.data += data
        return address


def client_memory_seed(items, script_text, version=True, short_read=0, options=0):
    image = Image(0x1000)
    entry = lambda name, value: (name.encode("utf-16-le").ljust(128, b"\0") + value.encode("utf-16-le").ljust(128, b"\0"))
    block = image.add(entry("version" if version else "build", "2.4.1") + entry("user", "tester"))
    keys = image.add(b"".join(k.encode().ljust(32, b"\0") for k, _ in items))
    values = image.add(b"".join(v.encode() + b"\0" for _, v in items))
    lengths = image.add(b"".join(struct.pack("<I", len(v) + 1) for _, v in items))
    count = image.add(struct.pack("<I", len(items)))
    keys_cell = image.add(struct.pack("<I", keys))
    values_cell = image.add(struct.pack("<I", values))
    lengths_cell = image.add(struct.pack("<I", lengths))
    text = image.add(script_text.encode())
    text_cell = image.add(struct.pack("<I", text))
    text_length = image.add(struct.pack("<I", len(script_text)))
    head = message(kind=1, processId=4242, customInfoAddr=block, customInfoCount=2, pythonInfoAddr=text_cell,
                   pythonInfoLenAddr=text_length, itemValueListAddr=values_cell, itemKeyListPtrAddr=keys_cell,
                   itemValueLenAddr=lengths_cell, itemCountAddr=count)
    return head + bytes([options]) + struct.pack("<I", short_read) + bytes(image.data)


items = [("url", "http://127.0.0.1:8080/upload"), ("logFilePath", "/tmp/app.log"), ("debug", "")]
put("client_memory", "items-and-script", client_memory_seed(items, "script: main.py line 12"))
put("client_memory", "two-requests", client_memory_seed(items, "trace", options=2))
put("client_memory", "no-version", client_memory_seed(items, "x" * 40, version=False))
put("client_memory", "short-read", client_memory_seed(items[:1], "abc", short_read=0x1000, options=1))


def handle_trace_seed(code, handles, options=0):
    image = Image(0x1000)
    record_address = image.add(struct.pack("<II", code, 0))
    pointers = image.add(struct.pack("<II", record_address, 0))
    records = b""
    for handle, kind in handles:
        records += (struct.pack("<Q", handle) + bytes(8) + struct.pack("<I", kind)).ljust(288, b"\0")
    return struct.pack("<I", pointers) + bytes([options, len(handles)]) + records + bytes(image.data)


put("handle_trace", "invalid-handle", handle_trace_seed(0xC0000008, [(0x44, 1), (0x48, 1), (0x44, 3), (0x44, 2)]))
put("handle_trace", "access-violation", handle_trace_seed(0xC0000005, []))


def utf16_string(text):
    data = text.encode("utf-16-le")
    return struct.pack("<I", len(data)) + data


def minidump(windows_module=False, cpu="x86-64"):
    """A dump of one thread; `cpu` "x86" writes x86 contexts (0x2CC bytes) and
    4-byte stack words whose frame-pointer chain leads through the module,
    "arm64" an ARM64 system and contexts of that size."""
    out = bytearray(32)
    streams = []

    def add(data, align=4):
        while len(out) % align:
            out.append(0)
        rva = len(out)
        out.extend(data)
        return rva

    def context(rip, rsp, rbp):
        if cpu == "x86":
            c = bytearray(0x2CC)
            struct.pack_into("<I", c, 0, 0x1003F)
            struct.pack_into("<II", c, 0xB4, rbp, rip)
            struct.pack_into("<I", c, 0xC4, rsp)
            return bytes(c)
        if cpu == "arm64":
            c = bytearray(0x390)
            struct.pack_into("<I", c, 0, 0x400003)
            return bytes(c)
        c = bytearray(0x100)
        struct.pack_into("<I", c, 0x30, 0x10001F)
        struct.pack_into("<QQ", c, 0x98, rsp, rbp)
        struct.pack_into("<Q", c, 0xF8, rip)
        return bytes(c)

    architecture = {"x86-64": 9, "x86": 0, "arm64": 12}[cpu]
    csd = add(utf16_string("fuzz seed"))
    system = bytearray(56)
    struct.pack_into("<HHHBBIIII", system, 0, architecture, 6, 0, 2, 1, 6, 1, 7601, 2)
    struct.pack_into("<I", system, 24, csd)
    streams.append((7, add(bytes(system)), len(system)))
    misc = struct.pack("<IIIIII", 24, 1, 4242, 0, 0, 0)
    streams.append((15, add(misc), len(misc)))

    stack = bytes(range(64))
    if cpu == "x86":
        # ebp chain: 0x7FF010 -> 0x7FF020 -> 0, each with a return address into the module.
        stack = struct.pack("<16I", 0, 0, 0, 0, 0x7FF020, 0x401100, 0, 0, 0, 0, 0x7FF000, 0x401200, 0, 0, 0, 0)
    stack_rva = add(stack)
    thread_ctx = context(0x401000, 0x7FF000, 0x7FF010)
    thread_ctx_rva = add(thread_ctx)
    thread = struct.pack("<IIIIQQII", 4243, 0, 0, 0, 0, 0x7FF000, len(stack), stack_rva)
    thread += struct.pack("<II", len(thread_ctx), thread_ctx_rva)
    body = struct.pack("<I", 1) + thread
    streams.append((3, add(body), len(body)))

    if windows_module:
        # A Windows module: its version record and a PDB 7.0 debug record.
        name = add(utf16_string("C:\\app\\app.exe"))
        cv = b"RSDS" + bytes(range(16)) + struct.pack("<I", 1) + b"app.pdb\0"
    else:
        name = add(utf16_string("/usr/bin/app"))
        cv = b"LEpB" + bytes(range(20))
    cv_rva = add(cv)
    module = bytearray(108)
    struct.pack_into("<QII", module, 0, 0x400000, 0x10000, 0)
    struct.pack_into("<I", module, 20, name)
    if windows_module:
        struct.pack_into("<III", module, 24, 0xFEEF04BD, 0x10000, 0x10002)
    struct.pack_into("<II", module, 76, len(cv), cv_rva)
    body = struct.pack("<I", 1) + bytes(module)
    streams.append((4, add(body), len(body)))

    exc_ctx_rva = add(context(0x401234, 0x7FF000, 0x7FF010))
    exc = bytearray(168)
    struct.pack_into("<IIIIQQI", exc, 0, 4243, 0, 0xC0000005, 0, 0, 0x401234, 2)
    struct.pack_into("<QQ", exc, 40, 1, 0xDEAD)
    struct.pack_into("<II", exc, 160, len(context(0, 0, 0)), exc_ctx_rva)
    streams.append((6, add(bytes(exc)), len(exc)))

    body = struct.pack("<I", 1) + struct.pack("<QII", 0x7FF000, len(stack), stack_rva)
    streams.append((5, add(body), len(body)))

    full = add(bytes(32), 8)
    body = struct.pack("<QQ", 1, full) + struct.pack("<QQ", 0x600000, 32)
    streams.append((9, add(body), len(body)))

    type_name = add(utf16_string("File"))
    object_name = add(utf16_string("/tmp/app.log"))
    body = struct.pack("<IIII", 16, 16, 1, 0) + struct.pack("<QII", 0x44, type_name, object_name)
    streams.append((12, add(body), len(body)))

    text = b"Info: dmp type is out of process!\0"
    streams.append((0x10000, add(text), len(text)))

    directory = add(b"".join(struct.pack("<III", t, size, rva) for t, rva, size in streams))
    struct.pack_into("<IIIIIIQ", out, 0, 0x504D444D, 0xA793, len(streams), directory, 0, 1700000000, 0x2)
    return bytes(out)


put("minidump_reader", "all-streams", minidump())
put("minidump_reader", "windows-module", minidump(windows_module=True))
put("minidump_reader", "x86-windows-module", minidump(windows_module=True, cpu="x86"))
put("minidump_reader", "arm64", minidump(windows_module=True, cpu="arm64"))
put("stackwalk", "x86-frame-pointer-chain", minidump(windows_module=True, cpu="x86"))
put("stackwalk", "arm64", minidump(windows_module=True, cpu="arm64"))

for name, data in {"ascii": b"url=http://127.0.0.1/upload", "utf8": "Grüße, 世界 🙂".encode(),
                   "latin1": "Grüße".encode("latin-1"), "surrogates": "a🙂b".encode("utf-16-le") + b"\x00\xd8x\x00"}.items():
    for locale in (0, 1, 2, 4):
        put("code_page", f"{name}-{locale}", bytes([locale, 0]) + data)
    put("code_page", f"{name}-counted", bytes([2, 7 | 0x30]) + data)

record_head = (b"crash-report-pending 1\nid=0d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d\n")
put("pending_record", "record", record_head + b"url=https://user:pw@crash.example.com/upload\ncreated=1800000000\n"
    b"attempts=3\nnext=1800000240\nerror=response_code:500\nfile=23368 /home/ann/app/win-1.dmp\n"
    b"file=41 /var/log/myapp/app.log\n")
put("pending_record", "minimal", record_head + b"url=http://h/\ncreated=0\nattempts=1\nnext=0\n")
