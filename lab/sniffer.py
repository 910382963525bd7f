"""What passes a host's devices: the game's datagrams as the host's kernel sees them, from a
program of the lab's in the host (lab/programs/sniffer.py)."""
import json
import subprocess

from lab.hosts import program, start
from protocol import wire


class Sniffer:
    """Watches what a host's devices carry to and from the game's port, from now until stop()."""

    def __init__(self, host, seconds=120):
        self.process = start(program("sniffer", wire.GAME_PORT, seconds), host,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "READY":
            raise RuntimeError("the sniffer did not start")

    def stop(self):
        """Every datagram seen: [source, source port, destination port, length, outgoing, first
        byte]."""
        out, _ = self.process.communicate(timeout=10)
        return json.loads(out)

    def arrived(self, but_searches=False):
        """stop(), cut to what came in to the game's port, as [source, length]; `but_searches`
        leaves the searches out (which leave on every network of their host)."""
        return [[source, length] for source, _, port, length, outgoing, first in self.stop()
                if port == wire.GAME_PORT and not outgoing
                and not (but_searches and length == wire.kControlLength and first == wire.PKT_SEARCH)]
