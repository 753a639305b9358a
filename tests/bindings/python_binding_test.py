"""The Python binding as installed (pip install ./bindings/python): its constants and
structures against the C headers, and a game against the real match server.
Usage: python_binding_test.py MATCH_SERVER C_LAYOUTS SOURCE_DIR   (exit status 0: passed)"""

import ctypes
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import match_transport
from match_transport import game

match_server, c_layouts, source_dir = sys.argv[1:4]
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


# Every constant of the headers, with the binding's value: MT_GAME_X is game.X, MT_X is X.
for header in ("client/match_transport.h", "game_wire/game_wire.h"):
    text = open(os.path.join(source_dir, header)).read()
    found = re.findall(r"#define (MT_\w+) (-?\d+)\b", text)
    found += re.findall(r"^\s+(MT_\w+) = (-?\d+)", text, re.MULTILINE)
    expect(len(found) > 10, f"constants found in {header}")
    for name, value in found:
        module, attribute = (game, name[8:]) if name.startswith("MT_GAME_") else (
            match_transport, name[3:])
        expect(getattr(module, attribute, None) == int(value),
               f"{name} = {value}: binding has {getattr(module, attribute, None)}")
header = open(os.path.join(source_dir, "client/match_transport_version.h")).read()
parts = [re.search(rf"VERSION_{part} (\d+)", header).group(1) for part in ("MAJOR", "MINOR",
                                                                            "PATCH")]
expect(match_transport.version() == ".".join(parts), "the library's version")

# Every structure the size the C compiler gives it.
mirrors = {"mt_address": match_transport.Address,
           "mt_connection_stats": match_transport.ConnectionStats,
           "mt_vector3": game.Vector3, "mt_player_state": game.PlayerState, "mt_shot": game.Shot,
           "mt_damage": game.Damage, "mt_game_message": game.GameMessage}
for line in subprocess.run([c_layouts], capture_output=True, text=True, check=True).stdout.split(
        "\n"):
    if line:
        name, size = line.split()
        expect(ctypes.sizeof(mirrors[name]) == int(size),
               f"{name}: {ctypes.sizeof(mirrors[name])} bytes in Python, {size} in C")

# The game's messages go through the library both ways.
shot = game.read_from_player(game.write_fire((1, 2, 3), (0, 0, 1), 0.5, time_ms=77))
expect(shot and shot.id == game.FIRE and shot.time_ms == 77 and shot.shot.reach == 0.5,
       "a shot reads back")
expect(game.read_from_server(b"\x21abc") is None, "a map name without its 0 is refused")
expect(game.read_from_server(b"\x21abc\x00").map_name == "abc", "a map name reads")

# Failures raise with the C API's name.
try:
    match_transport.Peer().connect("127.0.0.1", 1)
    expect(False, "connect before start raises")
except match_transport.MatchTransportError as error:
    expect(error.name == "MT_ERROR_NOT_STARTED", f"connect before start: {error.name}")

# The real server: join, get the welcome, move, ask to respawn, see the figures, leave.
with tempfile.TemporaryDirectory() as scratch:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with open(os.path.join(scratch, "config.xml"), "w") as config:
        config.write(f"<server>\n  <map>binding</map>\n  <port>{port}</port>\n</server>\n")
    log = open(os.path.join(scratch, "server.log"), "w+")
    server = subprocess.Popen([match_server], cwd=scratch, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while "Server started" not in open(log.name).read() and time.monotonic() < deadline:
            time.sleep(0.05)
        with match_transport.Peer() as peer:
            peer.set_timing_profile(match_transport.TIMING_RESPONSIVE)
            peer.start_client()
            peer.connect("127.0.0.1", port)
            seen, server_address = {}, None
            while len(seen) < 2 and time.monotonic() < deadline:
                message = peer.receive(100)
                if message and message.id == match_transport.ID_JOIN_ACCEPTED:
                    server_address = message.sender
                read = message and game.read_from_server(message.data)
                if read:
                    seen[read.id] = read
            expect(server_address is not None and server_address.port == port,
                   "joined the server")
            expect(game.MAP_NAME in seen and seen[game.MAP_NAME].map_name == "binding",
                   "the map's name")
            expect(game.ASSIGNED_NUMBER in seen and seen[game.ASSIGNED_NUMBER].slot == 0,
                   "player 0")
            peer.send(game.write_player_state((1, 0, 1)), match_transport.BEST_EFFORT, 0,
                      match_transport.URGENT)
            peer.send(game.write_respawn(), match_transport.GUARANTEED)
            expect(len(peer.connections()) == 1, "one connection")
            if server_address is not None:
                stats = peer.stats(server_address)
                expect(stats.bytes_sent > 0 and stats.bytes_received > 0, "figures")
        while "Connection lost to player 0" not in open(log.name).read() and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        expect("Connection lost to player 0" in open(log.name).read(), "the server saw us leave")
    finally:
        server.terminate()
        server.wait(10)
        if failures:
            print(open(log.name).read()[:20000])

print("python binding:", "passed" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
