#!/usr/bin/env python3
"""A TLS origin on loopback for the tunnel tests and checks: serves the files of a folder
over HTTPS with the given certificate on 127.0.0.1, on the port given or one the system
chooses, and prints that port on its first line. It stops when its standard input closes,
so it never outlives the test that started it."""
import argparse
import functools
import http.server
import os
import ssl
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", args.port), functools.partial(Handler, directory=args.root))
    server.daemon_threads = True
    # The handshake runs on each connection's own thread, not in the accept loop.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def stop_when_input_closes():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=stop_when_input_closes, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
