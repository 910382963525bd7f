"""protocol/game_mailbox.py: the game's side of FDE.BIN, and the frames that the tests', the
demo's and the bench's games write and read, for every Python tool that plays or watches a game.

The layout comes from protocol/wire.h (through wire.py). The frames carry their counter and the
writer's clock where quelmctl's game puts them (tools/game_frames.h), so a frame written here
reads like one of quelmctl's, and the other way round.
"""
import mmap
import os
import socket
import struct
import time
import weakref

from protocol import wire

FRAMES = wire.load(os.path.join(wire.ROOT, "tools", "game_frames.h"))

_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_CLIENT_COUNTER = FRAMES["kClientCounterOffset"]
_CLIENT_STAMP = FRAMES["kClientStampOffset"]
_SERVER_COUNTER = FRAMES["kServerCounterOffset"]
_SERVER_STAMP = FRAMES["kServerStampOffset"]
_SERVER_LENGTH = 0      # the game's length word opens the server frame and counts itself

# A client frame whose byte 0 is 0: the bridge goes to client mode and sends nothing.
SILENT_CLIENT_FRAME = bytes(wire.kClientFrameLength)


def wait_for(predicate, timeout, step=0.02):
    """Polls `predicate` until it returns something true or `timeout` seconds pass; returns its
    last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


# --- The two blocks ---------------------------------------------------------------------------


def parse_block(data, offset=0):
    """(seq, code, payload) of the block that starts at `offset` of `data`."""
    return (_U16.unpack_from(data, offset + wire.kBlockSeqOffset)[0],
            _U16.unpack_from(data, offset + wire.kBlockCodeOffset)[0],
            data[offset + wire.kBlockPayloadOffset:offset + wire.kBlockSize])


def address_list(payload):
    """The dotted addresses of an EVT_ADDRESSES payload."""
    count = _U32.unpack_from(payload, wire.kAddressListCountOffset)[0]
    first, size = wire.kAddressListFirstOffset, wire.kAddressSize
    return [socket.inet_ntoa(payload[first + size * i:first + size * (i + 1)]) for i in range(count)]


class Mailbox:
    """The game's side of a bridge's FDE.BIN: commands written the way a game must (code and
    payload first, then a fresh seq), the event block read.

    Through the file by default, opened on first use (the bridge may not have made it yet).
    Mailbox.mapped() maps the file into memory instead: reading and writing the mapping make no
    system call on the file and raise no inotify event, so that every read or write of the file
    that the bench stamps is the bridge's own."""

    poll_step = 0.005

    def __init__(self, path):
        self.path = path
        self.seq = 0            # the seq of the last command written
        self._fd = None
        self._map = None

    @classmethod
    def mapped(cls, path, timeout=30):
        """The mailbox of a running bridge, mapped; its seq carries on from the file's."""
        box = cls(path)
        if not wait_for(lambda: os.path.exists(path) and os.path.getsize(path) >= wire.kMailboxFileSize,
                        timeout, 0.05):
            raise RuntimeError("no FDE.BIN at %s" % path)
        fd = os.open(path, os.O_RDWR)
        try:
            box._map = mmap.mmap(fd, wire.kMailboxFileSize, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        finally:
            os.close(fd)
        box.poll_step = 0.002
        box.seq = box.command_block()[0]
        return box

    def _open(self):
        if self._fd is None:
            self._fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC)
            self._closer = weakref.finalize(self, os.close, self._fd)
        return self._fd

    def _read(self, offset, size):
        if self._map is not None:
            return self._map[offset:offset + size]
        try:
            return os.pread(self._open(), size, offset)
        except OSError:
            return b""

    def _write(self, offset, data):
        if self._map is not None:
            self._map[offset:offset + len(data)] = data
        else:
            os.pwrite(self._open(), data, offset)

    def close(self):
        if self._map is not None:
            self._map.close()
            self._map = None
        if self._fd is not None:
            self._closer()
            self._fd = None

    def raw(self):
        """The whole file as it is now; b"" while there is none."""
        return self._read(0, wire.kMailboxFileSize)

    def snapshot(self, tries=10):
        """The whole file once two reads in a row agree (a read can meet a write half-way);
        None while the file is missing or short."""
        previous = None
        for _ in range(tries):
            data = self.raw()
            if len(data) < wire.kMailboxFileSize:
                return None
            if data == previous:
                break
            previous = data
        return data

    def _block(self, offset):
        data = self._read(offset, wire.kBlockSize)
        return parse_block(data) if len(data) == wire.kBlockSize else None

    def event(self):
        """(seq, code, payload) of the event block, or None while the file is short."""
        return self._block(wire.kEventBlockOffset)

    def command_block(self):
        """(seq, code, payload) of the command block, or None while the file is short."""
        return self._block(wire.kCommandBlockOffset)

    def stable_event(self):
        data = self.snapshot()
        return parse_block(data, wire.kEventBlockOffset) if data else None

    def addresses(self):
        """The addresses the bridge reported, or None when the event block holds something else."""
        event = self.event()
        if not event or event[1] != wire.EVT_ADDRESSES:
            return None
        return address_list(event[2])

    def command(self, code, payload=b""):
        """Writes a command; returns the moment its seq was stored."""
        block = wire.kCommandBlockOffset
        self._write(block + wire.kBlockCodeOffset, _U16.pack(code))
        if payload:
            self._write(block + wire.kBlockPayloadOffset, payload)
        self.seq = (self.seq % 65535) + 1
        self._write(block + wire.kBlockSeqOffset, _U16.pack(self.seq))
        return time.monotonic()

    def wait_event(self, code, after_seq, timeout):
        """The first event with `code` and a seq other than `after_seq`, or None after `timeout`."""
        def seen():
            event = self.event()
            return event if event and event[0] != after_seq and event[1] == code else None
        return wait_for(seen, timeout, step=self.poll_step)


# --- Frames -----------------------------------------------------------------------------------


def client_frame(counter, slot, mark=1):
    """A client frame: byte 0 `mark` (0 and the bridge sends nothing), the slot, the counter,
    and the slot's own pattern in the rest."""
    frame = bytearray((slot * 16 + i) & 0xFF for i in range(wire.kClientFrameLength))
    frame[0] = mark
    _U16.pack_into(frame, wire.kClientFrameSlotOffset, slot)
    _U32.pack_into(frame, _CLIENT_COUNTER, counter)
    return bytes(frame)


def stranger_frame(slot=0):
    """A client frame as a host that never joined might send it: marked to be sent, the slot
    given, every other byte 0xEE."""
    frame = bytearray(b"\xEE" * wire.kClientFrameLength)
    frame[0] = 1
    _U16.pack_into(frame, wire.kClientFrameSlotOffset, slot)
    return bytes(frame)


def server_frame(counter, length=FRAMES["kServerFrameDefault"]):
    """A server frame of `length` bytes: the length word, the counter, the counter's pattern."""
    frame = bytearray((counter + i) & 0xFF for i in range(length))
    _U16.pack_into(frame, _SERVER_LENGTH, length)
    _U32.pack_into(frame, _SERVER_COUNTER, counter)
    return bytes(frame)


def client_counter(frame):
    return _U32.unpack_from(frame, _CLIENT_COUNTER)[0]


def client_stamp(frame):
    """The writer's clock in ms, in a frame of quelmctl's game."""
    return _U32.unpack_from(frame, _CLIENT_STAMP)[0]


def server_counter(frame):
    return _U32.unpack_from(frame, _SERVER_COUNTER)[0]


def server_stamp(frame):
    return _U32.unpack_from(frame, _SERVER_STAMP)[0]


# --- The slot table, payload of EVT_SLOT_TABLE -------------------------------------------------


def slot_entry(table, slot):
    """(frame count, head of the latest frame) of one slot."""
    entry = slot * wire.kSlotEntrySize
    head = entry + wire.kSlotFrameHeadOffset
    return (_U16.unpack_from(table, entry + wire.kSlotFrameCountOffset)[0],
            table[head:head + wire.kClientFrameKept])


def slot_table(table):
    """(frame count, frame head) of every slot."""
    return [slot_entry(table, slot) for slot in range(wire.kSlotCount)]


def slot_counts(table):
    return [_U16.unpack_from(table, slot * wire.kSlotEntrySize + wire.kSlotFrameCountOffset)[0]
            for slot in range(wire.kSlotCount)]


def slot_counter(table, slot):
    """The counter of the latest client frame in `slot`."""
    return _U32.unpack_from(table, slot * wire.kSlotEntrySize + wire.kSlotFrameHeadOffset + _CLIENT_COUNTER)[0]


# --- Frames counted off the 16-bit counts ------------------------------------------------------

# A block's sequence word and a slot's frame count are both read as _U16: they wrap here.
COUNT_RANGE = 1 << 16


def frames_between(earlier, later):
    """Frames between two readings of one 16-bit count (a seq, a slot's frame count), across its
    wrap; for readings any time apart, as long as fewer than COUNT_RANGE frames came between."""
    return (later - earlier) % COUNT_RANGE


class FrameCounter:
    """Frames counted off 16-bit counts that a watcher reads every few milliseconds, each under
    a key of the caller's (a mailbox's block, a slot). The first reading of a key counts
    nothing. Between two looks a few milliseconds apart only a few frames come, so a step of
    half the range or more is a count that began again (a restarted bridge clears its mailbox;
    read on either side of the `forget` of its restart), counted as nothing, not as some
    60 000 frames."""

    def __init__(self):
        self.last = {}

    def step(self, key, value):
        """Frames since the last reading of `key`, which becomes `value`."""
        previous = self.last.get(key)
        self.last[key] = value
        if previous is None:
            return 0
        step = frames_between(previous, value)
        return 0 if step >= COUNT_RANGE // 2 else step

    def forget(self, matches):
        """Forgets the readings of the keys for which `matches(key)` is true: their next reading
        counts nothing (their mailbox was cleared)."""
        for key in [k for k in self.last if matches(k)]:
            del self.last[key]
