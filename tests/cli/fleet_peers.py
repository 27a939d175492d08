# Misbehaving peers for the fleet tests, each on its own loopback address
# and a free port, printed as "KIND PORT" lines once all listen:
#   silent      takes connections and never answers
#   reset       reads the start of each request, then resets the connection
#   full        never accepts, its queue of connections filled by itself:
#               a connection is never made (the connect limit fires)
import argparse
import socket
import struct
import sys
import threading
import time


def listener(address):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.listen(128)
    return s


def serve(kind, s):
    held = []
    while True:
        c, _ = s.accept()
        if kind == "silent":
            held.append(c)
        elif kind == "reset":
            c.recv(65536)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peers", nargs="+", help="KIND@ADDRESS")
    args = p.parse_args()
    lines = []
    fillers = []
    for peer in args.peers:
        kind, address = peer.split("@")
        s = listener(address)
        lines.append("%s %d" % (kind, s.getsockname()[1]))
        if kind == "full":
            s.listen(0)
            for _ in range(4):
                f = socket.socket()
                f.setblocking(False)
                f.connect_ex(s.getsockname())
                fillers.append(f)
            time.sleep(0.2)
            fillers.append(s)
            continue
        threading.Thread(target=serve, args=(kind, s), daemon=True).start()
    print("\n".join(lines), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
