# Misbehaving peers for the fleet tests, each on its own loopback address
# and a free port, printed as "KIND PORT" lines once all listen:
#   silent      takes connections and never answers
#   reset       reads the start of each request, then resets the connection
#   full        never accepts, its queue of connections filled by itself:
#               a connection is never made (the connect limit fires)
#   busy-once   answers the first request with HTTP 503, then forwards every
#               connection to the device at --forward HOST:PORT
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


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for c in (a, b):
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(kind, s, forward):
    held = []
    refused = [False]
    while True:
        c, _ = s.accept()
        if kind == "silent":
            held.append(c)
        elif kind == "reset":
            c.recv(65536)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        elif kind == "busy-once" and not refused[0]:
            refused[0] = True
            c.recv(65536)
            c.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            c.close()
        else:
            host, port = forward.rsplit(":", 1)
            d = socket.create_connection((host, int(port)))
            threading.Thread(target=pipe, args=(c, d), daemon=True).start()
            threading.Thread(target=pipe, args=(d, c), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--forward", default="")
    p.add_argument("peers", nargs="+", help="KIND@ADDRESS")
    args = p.parse_args()
    lines = []
    fillers = []
    for spec in args.peers:
        kind, address = spec.split("@")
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
        threading.Thread(target=serve, args=(kind, s, args.forward), daemon=True).start()
    print("\n".join(lines), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
