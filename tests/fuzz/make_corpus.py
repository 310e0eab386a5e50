"""Writes the fuzzer's seed corpus: small logs that reach every table, event
class and detail decoder, in both pointer widths.

Run from the repository root:  .venv/bin/python -m tests.fuzz.make_corpus
"""

from __future__ import annotations

import hashlib
import os

from tests import crafted_logs as crafted
from tests import pml_payloads_fs as fs
from tests import pml_payloads_other as other
from tests.pml_writer import NETWORK, PROCESS, PROFILING, REGISTRY, PmlWriter, sample_log

HERE = os.path.dirname(os.path.abspath(__file__))


def seed_writers():
    """(name, PmlWriter) pairs for the corpus."""
    for bits in (64, 32):
        yield f"sample{bits}", sample_log(is_64bit=bits == 64)
    for bits in (64, 32):
        yield f"registry{bits}", _registry_log(bits == 64)
        yield f"process_network{bits}", _process_network_log(bits == 64)
        yield f"filesystem{bits}", _filesystem_log(bits == 64)
    w = PmlWriter()
    w.add_process(1, process_name="x")
    yield "one_process_no_events", w
    # Crafted logs whose claimed counts and sizes dwarf their bytes, small.
    yield "crafted_shared_module_text", crafted.shared_module_text(text_chars=300, modules=4_000)
    yield "crafted_repeated_process_record", crafted.repeated_process_record(text_chars=300)
    yield "crafted_one_record_many_offsets", crafted.one_record_many_offsets(events=50, env_entries=20)
    yield "crafted_deep_stacks", crafted.deep_stacks(events=16)
    yield "crafted_short_value_block", crafted.short_value_block(events=20)
    yield "crafted_short_value_block_query", crafted.short_value_block(events=20, operation=crafted.REG_QUERY_VALUE)
    yield "crafted_long_process_texts", crafted.long_process_texts(text_chars=300, events=50)
    yield "crafted_last_offset_outside", crafted.last_offset_outside(events=50)
    w = PmlWriter()
    w.add_process(1)
    w.add_event(process_index=1, event_class=NETWORK, operation=2,
                details=other.network_detail_payload(5, [("Length", "9"), ("mss", "1"), ("mss", "2")]))
    yield "network_repeated_keys", w


def _registry_log(is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_name="reg.exe")
    events = [
        (0, other.reg_open_payload(0x20019), other.open_result(0x20019, 1)),
        (3, other.reg_query_key_payload(2, length=64), other.key_counts_record(20, 3, 28, 5, 44)),
        (7, other.reg_enum_key_payload(1, 0, length=64), other.key_name_record("Sub", 12)),
        (4, other.reg_set_value_payload(1, other.reg_sz("value")), None),
        (4, other.reg_set_value_payload(7, other.reg_multi_sz(["a", "b"])), None),
        (4, other.reg_set_value_payload(4, b"\x01\0\0\0"), None),
        (5, other.reg_query_value_payload(2, length=64), other.value_partial_info(3, b"\xde\xad\xbe\xef")),
        (6, other.reg_enum_value_payload(0, 1, length=64), other.value_full_info(11, b"\x08" * 8, name="Q")),
        (8, other.reg_set_info_key_payload(0, 8, after=b"\x01" * 8), None),
        (14, other.reg_second_string_payload(14, "NewName"), None),
    ]
    for op, details, extra in events:
        w.add_event(process_index=1, event_class=REGISTRY, operation=op, details=details, extra=extra)
    return w


def _filesystem_log(is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_name="fs.exe")
    pv = w.pvoid
    t = 133497882000000000
    events = [
        fs.read_write(fs.READ_FILE, pvoid=pv, offset=4096, length=512, io_flags=0x43, priority=2, transferred=512),
        fs.create_file(pvoid=pv, desired_access=0x120089, disposition=1, options=0x60, attributes=0x80,
                       share_mode=3, allocation=0),
        fs.create_file_mapping(pvoid=pv, sync_type=1, protection=0x204),
        fs.mdl_complete(pvoid=pv, mdl=0x1000),
        fs.check_if_possible(pvoid=pv, offset=10, length=20, op_flag=1),
        fs.acquire_mod_write(pvoid=pv, ending_offset=8192),
        fs.lock_unlock(fs.LOCK_FILE, pvoid=pv, offset=0, length=100, exclusive=True),
        fs.control(fs.FILE_SYSTEM_CONTROL, pvoid=pv, code=0x0009C040, write_length=8, read_length=16),
        fs.control(fs.DEVICE_IO_CONTROL, pvoid=pv, code=0x2D1400),
        fs.security(fs.QUERY_SECURITY_FILE, pvoid=pv, information=7),
        fs.query_info(4, fs.basic_info(t, t, t, t, 0x20), pvoid=pv),
        fs.query_info(18, fs.all_info(t, t, t, t, 0x20, 4096, 100), pvoid=pv),
        fs.query_info(9, fs.name_info("\\dir\\file.txt"), pvoid=pv),
        fs.set_info(10, fs.rename_info("C:\\new.txt", pvoid=pv, replace=True), pvoid=pv),
        fs.set_info(13, b"\x01", pvoid=pv),
        fs.query_volume(7, fs.full_size_info(100, 50, 50, 8, 512), pvoid=pv),
        fs.query_volume(5, fs.attribute_info(0x3E706FF, 255, "NTFS"), pvoid=pv),
        fs.query_volume(1, fs.volume_info(t, 0x1234, "OS"), pvoid=pv),
        fs.query_directory(pvoid=pv, info_class=37, pattern="*.dll", listing=fs.dir_listing(37, ["a.dll", "b.dll"])),
        fs.query_directory(pvoid=pv, info_class=12, listing=fs.dir_listing(12, ["x", "y"])),
        fs.notify_change(pvoid=pv, completion_filter=0x17),
    ]
    for e in events:
        w.add_event(process_index=1, **e)
    return w


def _process_network_log(is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_name="p.exe")
    pv = w.pvoid
    events = [
        (PROCESS, 1, other.process_create_detail(4242, "cmd /c dir")),
        (PROCESS, 2, other.process_exit_payload(0, 10, 20, 4096, 8192, 100, 200)),
        (PROCESS, 3, other.thread_create_payload(77)),
        (PROCESS, 4, other.thread_exit_payload(5, 6)),
        (PROCESS, 5, other.load_image_payload("C:\\x.dll", pvoid=pv, image_base=0x1000, image_size=0x2000)),
        (PROCESS, 7, other.process_start_payload(4, "cmd", "C:\\", ["A=1", "B=2"])),
        (NETWORK, 2, other.network_detail_payload(1460, [("seqnum", "1"), ("connid", "2")])),
        (NETWORK, 5, other.network_detail_payload(0, [("mss", "1460")], src="::1", dst="fe80::1", tcp=False)),
        (PROFILING, 0, other.profiling_payload(1, 2, 3, 4)),
    ]
    for cls, op, details in events:
        w.add_event(process_index=1, event_class=cls, operation=op, details=details)
    return w


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, w in seed_writers():
        data = w.build()
        digest = hashlib.sha1(data).hexdigest()[:12]
        with open(os.path.join(out, f"{name}-{digest}.pml"), "wb") as f:
            f.write(data)
    print(out)


if __name__ == "__main__":
    main()
