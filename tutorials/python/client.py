"""A client in 50 lines: joins a match server and moves; once another player moves, fires twice
at its own feet; prints what the server relays until its own score changes.
Usage: python3 client.py HOST PORT    (pip install ./bindings/python first)"""

import sys
import time

from match_transport import BEST_EFFORT, GUARANTEED, URGENT, Peer, game


def main(host, port):
    with Peer() as peer:
        peer.start_client()
        peer.connect(host, port)
        me, fired, end = -1, 0, time.monotonic() + 10
        while time.monotonic() < end:
            message = peer.receive(100)
            received = message and game.read_from_server(message.data)
            if not received:
                continue
            if received.id == game.ASSIGNED_NUMBER:
                me = received.slot
                print(f"joined as player {me}", flush=True)
                peer.send(game.write_player_state((10, 0, 10)), BEST_EFFORT, 0, URGENT)
            elif received.id == game.PLAYER_STATE:
                x, y, z = received.state.position
                print(f"player {received.slot} moved to {x:.1f} {y:.1f} {z:.1f}", flush=True)
                while me >= 0 and fired < 2:  # it lands one unit below
                    peer.send(game.write_fire((10, 0, 10), (0, -1, 0), 0.0001), GUARANTEED, 0,
                              URGENT)
                    fired += 1
            elif received.id == game.FIRE:
                print(f"player {received.shooter} fired", flush=True)
            elif received.id == game.SCORE_UPDATE:
                print(f"player {received.slot} scores {received.score}", flush=True)
                if received.slot == me:
                    return 0
    return 1  # leaving the with block told the server we leave


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} HOST PORT")
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
