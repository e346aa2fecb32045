"""Reads what the Windows tests check in a PE file (a Windows program): its
header time stamp, sections, and resources, with the version resource
(VS_VERSIONINFO) taken apart into its fixed part and its strings."""

import struct
from dataclasses import dataclass, field

RT_VERSION = 16
RT_MANIFEST = 24


@dataclass
class VersionInfo:
    file_version: tuple
    product_version: tuple
    strings: dict = field(default_factory=dict)  # name -> value, every language block together
    translations: list = field(default_factory=list)  # (language, code page)


class PEFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        sections, self.time_stamp = struct.unpack_from("<HI", data, pe + 6)
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a 64-bit program")
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, max(virtual_size, raw_size), raw_offset))

    def section_names(self):
        return [name for name, _, _, _ in self.sections]

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x is in no section" % rva)

    def resources(self, kind):
        """The data of every resource of one type, in the order of the tree."""
        if not self.resource_rva:
            return []
        base = self.offset(self.resource_rva)
        found = []

        def walk(at, level):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                if level == 0 and name != kind:
                    continue
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), level + 1)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    found.append(self.data[self.offset(rva):self.offset(rva) + size])

        walk(base, 0)
        return found

    def version_info(self):
        blocks = self.resources(RT_VERSION)
        if len(blocks) != 1:
            raise ValueError("%d version resources" % len(blocks))
        return parse_version_info(blocks[0])


def _node(data, at):
    """One VS_VERSIONINFO node: (key, value bytes, is text, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[position:position + value_size]
    position = (position + value_size + 3) & ~3
    children = []
    while position < end:
        child = _node(data, position)
        children.append(child)
        position = (child[4] + 3) & ~3
    return key, value, value_type == 1, children, end


def parse_version_info(data):
    key, value, _, children, _ = _node(data, 0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", value, 0)[0] != 0xFEEF04BD:
        raise ValueError("not a version resource")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", value, 8)

    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = VersionInfo(split(file_ms, file_ls), split(product_ms, product_ls))
    for child_key, _, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for _, _, _, strings, _ in grandchildren:
                for name, text, _, _, _ in strings:
                    info.strings[name] = text.decode("utf-16-le").rstrip("\0")
        elif child_key == "VarFileInfo":
            for _, translation, _, _, _ in grandchildren:
                for i in range(0, len(translation), 4):
                    info.translations.append(struct.unpack_from("<HH", translation, i))
    return info
