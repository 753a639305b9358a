#!/usr/bin/env python3
"""A stand-in for the Agones SDK sidecar, for the server's end-to-end tests.

It answers the SDK's REST interface as Agones publishes it, and checks what it is sent:

  POST  /ready /health /allocate /shutdown   body {} (any JSON object)
  PUT   /metadata/label                      {"key": K, "value": V}: label agones.dev/sdk-K
  PUT   /metadata/annotation                 the same, for an annotation
  GET   /gameserver                          the GameServer
  GET   /watch/gameserver                    the GameServer as {"result": ...}, one JSON object a
                                             line, at once and after every change, for as long
                                             as the client stays
  GET   /v1beta1/counters/NAME               {"name", "count", "capacity"}, int64s as strings
  PATCH /v1beta1/counters/NAME               {"count"}, {"capacity"} and/or {"countDiff"},
                                             strings or numbers; 400 out of [0, capacity]
  GET   /v1beta1/lists/NAME                  {"name", "capacity", "values"}
  POST  /v1beta1/lists/NAME:addValue         {"value"}; 409 when there, 400 when full
  POST  /v1beta1/lists/NAME:removeValue      {"value"}; 404 when not there

A Counter or List the GameServer does not define is 404; a body that is not what the call takes
is 400; another method on a known path is 405. The GameServer goes Scheduled -> Ready (Ready) ->
Allocated (Allocate) -> Shutdown (Shutdown).

For the test itself, beside those:
  POST /test/state {"state": S}   the GameServer's state, as the allocator or the fleet would set it
  GET  /test/snapshot             {"state", "labels", "counters", "lists", "health"} (health: the
                                  number of Health calls)

Every call but those to /test/ is written to the log file as "METHOD PATH BODY", one a line. With --hold, it also
binds those TCP ports on all addresses, as the real sidecar does with its own (8080 for its
health, 9357 and 9358 for the SDK), so that a server that tries to take one of them cannot; a
port something else on this host holds already is held either way.

Usage: agones_sidecar_standin.py PORT LOG [--hold 8080,9357,9358] [--counter NAME:CAPACITY]
                                 [--list NAME:CAPACITY]
"""

import argparse
import http.server
import json
import re
import socket
import socketserver
import sys
import threading

INT64 = re.compile(r"-?[0-9]{1,19}")
LABEL_VALUE = re.compile(r"([A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?)?")


class GameServer:
    def __init__(self, counters, lists):
        self.lock = threading.Condition()
        self.state = "Scheduled"
        self.labels = {}
        self.annotations = {}
        self.counters = {name: {"count": 0, "capacity": capacity} for name, capacity in counters}
        self.lists = {name: {"capacity": capacity, "values": []} for name, capacity in lists}
        self.health = 0
        self.version = 0

    def changed(self):  # lock held
        self.version += 1
        self.lock.notify_all()

    def as_json(self):  # lock held
        return {
            "object_meta": {
                "name": "match-server-standin",
                "namespace": "default",
                "uid": "standin",
                "resource_version": str(self.version),
                "labels": dict(self.labels),
                "annotations": dict(self.annotations),
            },
            "spec": {"health": {"disabled": False, "period_seconds": 5,
                                "failure_threshold": 3, "initial_delay_seconds": 5}},
            "status": {
                "state": self.state,
                "address": "127.0.0.1",
                "ports": [{"name": "game", "port": 7777}],
                "counters": {n: {"count": str(c["count"]), "capacity": str(c["capacity"])}
                             for n, c in self.counters.items()},
                "lists": {n: {"capacity": str(l["capacity"]), "values": list(l["values"])}
                          for n, l in self.lists.items()},
            },
        }


class BadRequest(Exception):
    pass


def int64(value, field):
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise BadRequest(f"{field} is an int64")
    if isinstance(value, str) and not INT64.fullmatch(value):
        raise BadRequest(f"{field} is an int64, not {value!r}")
    return int(value)


def handler_for(game, log):
    class Sidecar(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            text = self.rfile.read(length).decode() if length else ""
            if not self.path.startswith("/test/"):
                log.write(f"{self.command} {self.path} {text}\n")
                log.flush()
            return text

        def json_body(self, text):
            try:
                value = json.loads(text) if text else None
            except json.JSONDecodeError as error:
                raise BadRequest(f"not JSON: {error}")
            if not isinstance(value, dict):
                raise BadRequest("the body is a JSON object")
            return value

        def answer(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def fail(self, status, message):
            self.answer(status, {"code": status, "message": message})

        def do_GET(self):
            self.body()
            path = self.path
            with game.lock:
                if path == "/gameserver":
                    return self.answer(200, game.as_json())
                if path == "/test/snapshot":
                    return self.answer(200, {
                        "state": game.state, "labels": game.labels, "health": game.health,
                        "counters": game.counters, "lists": game.lists})
                match = re.fullmatch(r"/v1beta1/(counters|lists)/([^/:]+)", path)
                if match:
                    kind, name = match.groups()
                    table = game.counters if kind == "counters" else game.lists
                    if name not in table:
                        return self.fail(404, f"{kind[:-1]} not found: {name}")
                    entry = table[name]
                    if kind == "counters":
                        return self.answer(200, {"name": name, "count": str(entry["count"]),
                                                 "capacity": str(entry["capacity"])})
                    return self.answer(200, {"name": name, "capacity": str(entry["capacity"]),
                                             "values": entry["values"]})
            if path == "/watch/gameserver":
                return self.watch()
            if path in ("/ready", "/health", "/allocate", "/shutdown", "/metadata/label",
                        "/metadata/annotation", "/test/state"):
                return self.fail(405, "method not allowed")
            return self.fail(404, "no such path")

        def watch(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            seen = -1
            try:
                while True:
                    with game.lock:
                        game.lock.wait_for(lambda: game.version != seen, timeout=1)
                        if game.version == seen:
                            continue
                        seen = game.version
                        line = json.dumps({"result": game.as_json()}) + "\n"
                    data = line.encode()
                    self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_POST(self):
            text = self.body()
            path = self.path
            try:
                body = self.json_body(text)
                with game.lock:
                    if path in ("/ready", "/health", "/allocate", "/shutdown"):
                        if path == "/ready" and game.state in ("Scheduled", "RequestReady"):
                            game.state = "Ready"
                        elif path == "/allocate" and game.state in ("Ready", "Reserved"):
                            game.state = "Allocated"
                        elif path == "/shutdown":
                            game.state = "Shutdown"
                        elif path == "/health":
                            game.health += 1
                            return self.answer(200, {})
                        game.changed()
                        return self.answer(200, {})
                    if path == "/test/state":
                        game.state = body["state"]
                        game.changed()
                        return self.answer(200, {})
                    match = re.fullmatch(r"/v1beta1/lists/([^/:]+):(addValue|removeValue)", path)
                    if match:
                        name, verb = match.groups()
                        if name not in game.lists:
                            return self.fail(404, f"list not found: {name}")
                        value = body.get("value")
                        if not isinstance(value, str) or not value or set(body) - {"name", "value"}:
                            raise BadRequest('the body is {"value": "..."}')
                        values = game.lists[name]["values"]
                        if verb == "addValue":
                            if value in values:
                                return self.fail(409, f"already exists: {value}")
                            if len(values) >= game.lists[name]["capacity"]:
                                return self.fail(400, "out of range: the list is full")
                            values.append(value)
                        else:
                            if value not in values:
                                return self.fail(404, f"not found: {value}")
                            values.remove(value)
                        game.changed()
                        return self.answer(200, {"name": name,
                                                 "capacity": str(game.lists[name]["capacity"]),
                                                 "values": values})
            except BadRequest as error:
                return self.fail(400, str(error))
            if re.fullmatch(r"/v1beta1/(counters|lists)/[^/:]+", path) or path.startswith(
                    "/metadata/"):
                return self.fail(405, "method not allowed")
            return self.fail(404, "no such path")

        def do_PUT(self):
            text = self.body()
            if self.path not in ("/metadata/label", "/metadata/annotation"):
                return self.fail(405 if self.path in ("/ready", "/health") else 404, "no")
            try:
                body = self.json_body(text)
                key, value = body.get("key"), body.get("value")
                if not isinstance(key, str) or not isinstance(value, str) or set(body) - {
                        "key", "value"}:
                    raise BadRequest('the body is {"key": "...", "value": "..."}')
                if self.path == "/metadata/label" and not LABEL_VALUE.fullmatch(value):
                    raise BadRequest(f"not a label value: {value!r}")
            except BadRequest as error:
                return self.fail(400, str(error))
            with game.lock:
                table = game.labels if self.path == "/metadata/label" else game.annotations
                table["agones.dev/sdk-" + key] = value
                game.changed()
            return self.answer(200, {})

        def do_PATCH(self):
            text = self.body()
            match = re.fullmatch(r"/v1beta1/counters/([^/:]+)", self.path)
            if not match:
                return self.fail(404, "no such path")
            name = match.group(1)
            try:
                body = self.json_body(text)
                if set(body) - {"name", "count", "capacity", "countDiff"} or not (
                        set(body) & {"count", "capacity", "countDiff"}):
                    raise BadRequest("the body is a CounterUpdateRequest")
                with game.lock:
                    if name not in game.counters:
                        return self.fail(404, f"counter not found: {name}")
                    counter = dict(game.counters[name])
                    if "capacity" in body:
                        counter["capacity"] = int64(body["capacity"], "capacity")
                    if "count" in body:
                        counter["count"] = int64(body["count"], "count")
                    if "countDiff" in body:
                        counter["count"] += int64(body["countDiff"], "countDiff")
                    if not 0 <= counter["count"] <= counter["capacity"]:
                        return self.fail(400, "out of range")
                    game.counters[name] = counter
                    game.changed()
                    return self.answer(200, {"name": name, "count": str(counter["count"]),
                                             "capacity": str(counter["capacity"])})
            except BadRequest as error:
                return self.fail(400, str(error))

    return Sidecar


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--hold", default="")
    parser.add_argument("--counter", action="append", default=[])
    parser.add_argument("--list", action="append", default=[])
    args = parser.parse_args()

    held = []
    for port in filter(None, args.hold.split(",")):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            holder.bind(("0.0.0.0", int(port)))
            holder.listen()
            held.append(holder)
            print(f"holding TCP {port}", flush=True)
        except OSError as error:
            print(f"TCP {port} is held already ({error.strerror})", flush=True)

    def named(texts):
        return [(text.split(":")[0], int(text.split(":")[1])) for text in texts]

    game = GameServer(named(args.counter), named(args.list))
    log = open(args.log, "a", buffering=1)
    server = Server(("127.0.0.1", args.port), handler_for(game, log))
    print(f"sidecar on 127.0.0.1:{args.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
