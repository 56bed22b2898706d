#!/usr/bin/env python3
"""Describes a zip archive as an independent reader sees it.

One line per entry, fields separated by one blank:
  name-as-hex method dos-date dos-time size crc32-of-data internal-attr external-attr flag-bits
The name is given as the raw bytes stored in the archive, in hex ("-" when empty).
Exits 1 when the archive cannot be read or an entry's data does not match its CRC.
"""
import sys
import zipfile
import zlib


def raw_name(info):
    # Without the UTF-8 flag the reader decodes names as code page 437.
    if info.flag_bits & 0x800:
        return info.orig_filename.encode("utf-8")
    return info.orig_filename.encode("cp437")


def main():
    try:
        with zipfile.ZipFile(sys.argv[1]) as archive:
            for info in archive.infolist():
                data = archive.read(info)  # checks the CRC
                y, mo, d, h, mi, s = info.date_time
                dos_date = ((y - 1980) << 9) | (mo << 5) | d
                dos_time = (h << 11) | (mi << 5) | (s // 2)
                name = raw_name(info).hex() or "-"
                print(name, info.compress_type, "0x%04x" % dos_date, "0x%04x" % dos_time, len(data),
                      "%08x" % zlib.crc32(data), info.internal_attr, info.external_attr, info.flag_bits)
            if archive.comment:
                print("comment", archive.comment.hex())
    except Exception as error:  # noqa: BLE001 - any failure to read is the answer
        print("unreadable:", error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
