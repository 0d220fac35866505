#!/usr/bin/env python3
"""A local HTTPS upstream for tests, with certificates made on the spot.

    tls_upstream.py DIR

Makes a test authority (DIR/ca.pem) and four server certificates: "good"
(issued by the authority for 127.0.0.1), "wronghost" (issued for another
name), "expired" (issued for 127.0.0.1, valid only in 2020) and "selfsigned"
(for 127.0.0.1, signed by itself). Serves the files under DIR/www over HTTPS on
127.0.0.1, one ephemeral port per certificate, and then writes DIR/ports.json
({"good": PORT, ...}). Ends when DIR/stop appears, when its parent ends, or
after five minutes; its last act is to write DIR/stopped.

Its parent is known only where it started the helper itself: under Wine a
host program is started by a process of its own that ends at once, and
cannot be waited for. There the test writes DIR/stop and waits for
DIR/stopped before it removes the folder, which the helper would otherwise
never see the stop file in.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

LIFETIME = 300


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=@names\n[names]\n")
    with open(os.path.join(d, "ip.ext"), "w") as f:
        # Wine matches host names against DNS entries only: the address is
        # both an IP entry (for everyone else) and a DNS entry.
        f.write(open(os.path.join(d, "leaf.ext")).read() + "IP.1=127.0.0.1\nDNS.1=127.0.0.1\n")
    with open(os.path.join(d, "other.ext"), "w") as f:
        f.write(open(os.path.join(d, "leaf.ext")).read() + "DNS.1=other.invalid\n")
    # The authority's own database, for the one certificate with fixed dates.
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                "default_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n")
    key = ["-newkey", "rsa:2048", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj",
            "/CN=pagewick test authority", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name in ("good", "wronghost", "expired"):
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=d)
    openssl("x509", "-req", "-in", "good.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "11",
            "-days", "3", "-extfile", "ip.ext", "-out", "good.pem", cwd=d)
    openssl("x509", "-req", "-in", "wronghost.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "12",
            "-days", "3", "-extfile", "other.ext", "-out", "wronghost.pem", cwd=d)
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-notext",
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-extfile", "ip.ext",
            "-in", "expired.csr", "-out", "expired.pem", cwd=d)
    openssl("req", "-x509", *key, "-keyout", "selfsigned.key", "-out", "selfsigned.pem", "-days", "3",
            "-subj", "/CN=selfsigned", "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1", cwd=d)
    # The authority's servers send its certificate along, so that a client
    # that does not trust it still sees the whole chain (WinHTTP treats an
    # incomplete chain apart from an untrusted root).
    ca = open(os.path.join(d, "ca.pem")).read()
    for name in ("good", "wronghost", "expired"):
        with open(os.path.join(d, name + ".pem"), "a") as f:
            f.write(ca)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate is what the tests expect


def serve(d, name):
    www = os.path.join(d, "www")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=www, **kwargs)

        def log_message(self, *args):
            pass

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # A short poll, so that shutdown() returns at once.
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def write_whole(path, text):
    """Writes a file that readers see whole or not at all."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    # Let go of the streams of whoever started the test: a test runner waits
    # for their end.
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    d = os.path.abspath(sys.argv[1])
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    parent = os.getppid()
    make_certificates(d)
    servers = {name: serve(d, name) for name in ("good", "wronghost", "expired", "selfsigned")}
    write_whole(os.path.join(d, "ports.json"),
                json.dumps({name: server.server_address[1] for name, server in servers.items()}))
    end = time.monotonic() + LIFETIME
    while time.monotonic() < end and os.getppid() == parent and not os.path.exists(os.path.join(d, "stop")):
        time.sleep(0.05)
    for server in servers.values():
        server.shutdown()
        server.server_close()
    try:
        write_whole(os.path.join(d, "stopped"), "")
    except OSError:
        pass  # the folder is gone already: nobody waits


if __name__ == "__main__":
    main()
