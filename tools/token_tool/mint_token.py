#!/usr/bin/python3
"""Mints a secure-mode connect token, byte for byte as token_tool issue does: an example of a
backend that hands tokens to clients. Needs PyNaCl (Debian: python3-nacl).

  mint_token.py --key FILE --protocol-id N --server ADDR:PORT [--server ...] --client-id N
                [--user-data TEXT] [--lifetime SECONDS] [--timeout SECONDS] --out FILE

The layout is in docs/SECURITY.md ("Connect tokens"). All integers are little-endian.
"""

import argparse
import ipaddress
import os
import re
import struct
import sys
import time

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

TOKEN_VERSION = 1
MAX_SERVERS = 32
MAX_USER_DATA = 256
PRIVATE_BYTES = 528
SEALED_BYTES = PRIVATE_BYTES + 16
PUBLIC_BYTES = 1024


def read_key_file(path):
    """The 32-byte key of a key file: 64 lower-case hex digits and a newline, nothing else."""
    with open(path, "rb") as file:
        text = file.read(66)
    if not re.fullmatch(rb"[0-9a-f]{64}\n", text):
        raise ValueError(f"{path}: not a key file (64 lower-case hex digits and a newline)")
    return bytes.fromhex(text[:64].decode())


def parse_server(text):
    """'1.2.3.4:47800' -> the address's 4 bytes in network order and the port."""
    host, _, port = text.rpartition(":")
    try:
        address = ipaddress.IPv4Address(host)
        number = int(port, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: expected a dotted IPv4 address and a port")
    if not port.isdigit() or not 1 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"{text}: expected a port from 1 to 65535")
    return address.packed, number


def servers_block(servers):
    """32 slots of address (4 bytes, network order) and port (u16); the unused ones zero."""
    block = b"".join(address + struct.pack("<H", port) for address, port in servers)
    return block.ljust(MAX_SERVERS * 6, b"\0")


def mint_token(shared_key, protocol_id, created_at, expires_at, timeout_seconds, servers,
               client_id, client_to_server_key, server_to_client_key, user_data, nonce):
    """The 1024 bytes of a connect token."""
    if not 1 <= len(servers) <= MAX_SERVERS or len(user_data) > MAX_USER_DATA:
        raise ValueError("a token has 1 to 32 servers and at most 256 bytes of user data")
    private = (struct.pack("<QIB", client_id, timeout_seconds, len(servers)) +
               servers_block(servers) + client_to_server_key + server_to_client_key +
               struct.pack("<H", len(user_data)) + user_data.ljust(MAX_USER_DATA, b"\0") +
               b"\0")
    assert len(private) == PRIVATE_BYTES
    associated = struct.pack("<BQQ", TOKEN_VERSION, protocol_id, expires_at)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(private, associated, nonce, shared_key)
    assert len(sealed) == SEALED_BYTES
    token = (b"MTTK" + struct.pack("<BQQQ", TOKEN_VERSION, protocol_id, created_at, expires_at) +
             nonce + sealed + struct.pack("<IB", timeout_seconds, len(servers)) +
             servers_block(servers) + client_to_server_key + server_to_client_key)
    return token.ljust(PUBLIC_BYTES, b"\0")


def main():
    def whole(low, high):
        def read(text):
            if not text.isdigit() or not low <= int(text) <= high:
                raise argparse.ArgumentTypeError(f"{text}: expected {low} to {high}")
            return int(text)
        return read

    parser = argparse.ArgumentParser(description="Mints a secure-mode connect token.")
    parser.add_argument("--key", required=True, help="the shared key file")
    parser.add_argument("--protocol-id", required=True, type=whole(0, 2**64 - 1))
    parser.add_argument("--server", required=True, action="append", type=parse_server,
                        help="ADDR:PORT, 1 to 32 times")
    parser.add_argument("--client-id", required=True, type=whole(0, 2**64 - 1))
    parser.add_argument("--user-data", default="", help="up to 256 bytes of text")
    parser.add_argument("--lifetime", default=300, type=whole(1, 2**32 - 1), help="seconds")
    parser.add_argument("--timeout", default=10, type=whole(1, 2**32 - 1), help="seconds")
    parser.add_argument("--out", required=True, help="where to write the token")
    options = parser.parse_args()
    user_data = options.user_data.encode()
    if len(options.server) > MAX_SERVERS:
        parser.error("at most 32 --server")
    if len(user_data) > MAX_USER_DATA:
        parser.error("--user-data: at most 256 bytes")
    try:
        shared_key = read_key_file(options.key)
    except (OSError, ValueError) as error:
        print(f"mint_token.py: {error}", file=sys.stderr)
        return 1

    created_at = int(time.time())
    token = mint_token(shared_key, options.protocol_id, created_at, created_at + options.lifetime,
                       options.timeout, options.server, options.client_id, os.urandom(32),
                       os.urandom(32), user_data, os.urandom(24))
    # The token holds the client's session keys: for its owner only.
    descriptor = os.open(options.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "wb") as file:
        file.write(token)
    return 0


if __name__ == "__main__":
    sys.exit(main())
