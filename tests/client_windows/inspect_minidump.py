#!/usr/bin/env python3
"""What a Windows minidump holds, read independently of the project's own
reader: one "key value" line per fact, for the Windows client's tests.

    inspect_minidump.py DUMP
"""
import struct
import sys

THREAD_LIST, MODULE_LIST, EXCEPTION, SYSTEM_INFO, MEMORY64_LIST = 3, 4, 6, 7, 9
CONTEXT_TEXT = 0x10000


def main(path):
    data = open(path, "rb").read()
    signature, _version, count, directory = struct.unpack_from("<4sIII", data, 0)
    if signature != b"MDMP":
        sys.exit(f"{path}: not a minidump")
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[kind] = (size, rva)
    print("streams", " ".join(hex(k) for k in sorted(streams)))

    if SYSTEM_INFO in streams:
        _, rva = streams[SYSTEM_INFO]
        architecture = struct.unpack_from("<H", data, rva)[0]
        platform = struct.unpack_from("<I", data, rva + 20)[0]
        print("architecture", architecture)  # 9: AMD64
        print("platform", platform)  # 2: Windows NT

    if EXCEPTION in streams:
        _, rva = streams[EXCEPTION]
        thread, code, _flags, _record, address = struct.unpack_from("<IxxxxIIQQ", data, rva)
        context_size, context_rva = struct.unpack_from("<II", data, rva + 8 + 152)
        print("exception_thread", thread)
        print("exception_code", hex(code))
        print("exception_address", hex(address))
        if context_size >= 0xF8 + 8:
            print("exception_rip", hex(struct.unpack_from("<Q", data, context_rva + 0xF8)[0]))

    if THREAD_LIST in streams:
        _, rva = streams[THREAD_LIST]
        n = struct.unpack_from("<I", data, rva)[0]
        ids = [struct.unpack_from("<I", data, rva + 4 + 48 * i)[0] for i in range(n)]
        print("threads", " ".join(str(t) for t in ids))

    if MODULE_LIST in streams:
        _, rva = streams[MODULE_LIST]
        n = struct.unpack_from("<I", data, rva)[0]
        names = []
        for i in range(n):
            module = rva + 4 + 108 * i
            base, size = struct.unpack_from("<QI", data, module)
            name_rva = struct.unpack_from("<I", data, module + 20)[0]
            length = struct.unpack_from("<I", data, name_rva)[0]
            name = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
            names.append(name.replace("\\", "/").rsplit("/", 1)[-1])
            print("module", hex(base), hex(base + size), names[-1])

    print("memory64", "yes" if MEMORY64_LIST in streams else "no")

    if CONTEXT_TEXT in streams:
        size, rva = streams[CONTEXT_TEXT]
        text = data[rva:rva + size].rstrip(b"\0").decode("utf-8", "replace")
        for line in text.splitlines():
            print("text", line)


if __name__ == "__main__":
    main(sys.argv[1])
