#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: small manifests (sound and
hostile), chunk lists, launcher packages (sound and hostile), reply heads,
proxy variables, remote listings and piece logs."""
import io, json, os, stat, struct, zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

H = "a" * 64
def manifest(app="Game.app", files=(), **extra):
    return json.dumps(dict(version="1.0", build=7, app=app, files=list(files), **extra), separators=(",", ":"))

put("manifest", "sound", manifest(files=[
    {"p": "AppRun", "s": 10, "h": H, "x": True},
    {"p": "data/game.pak", "s": 600000, "h": "b" * 64, "c": [{"h": "c" * 64, "s": 300000}, {"h": "d" * 64, "s": 300000}]},
], min_launcher=2, protocol=1, launcher={"v": 3, "h": "e" * 64, "s": 1000}))
put("manifest", "empty", manifest())
put("manifest", "nul", '{"version":"1","build":1,"app":"G","files":[{"p":"a\\u0000b","s":1,"h":"%s"}]}' % H)
put("manifest", "surrogate", '{"version":"1","build":1,"app":"G","files":[{"p":"a\\ud800b","s":1,"h":"%s"}]}' % H)
put("manifest", "deep", manifest(files=[{"p": "a/" * 3000 + "f", "s": 1, "h": H}]))
put("manifest", "folder", manifest(files=[{"p": "yy/inner", "s": 1, "h": H}, {"p": "yy", "s": 1, "h": H}]))
put("manifest", "overflow", manifest(files=[{"p": "a", "s": 2**63 - 1, "h": H}, {"p": "b", "s": 2**63 - 1, "h": H}]))
put("manifest", "chunks", manifest(files=[{"p": "a", "s": 10, "h": H, "c": [{"h": H, "s": 92000}] * 50}]))
# Found by fuzzing: Qt reads ".0" as a number, RFC 8259 (and the launcher) refuse it.
put("manifest", "number-starting-with-a-dot", '{"version":"1","build":1,"app":"G","files":[{"p":"a","s":.0,"h":"%s"}]}' % H)
put("manifest", "types", '{"version":"1","build":12.5,"app":"G","files":[]}')
# Digests that are not digest text, one digest with two sizes, control characters.
put("manifest", "digest-climbs", manifest(files=[{"p": "big", "s": 9000000, "h": H},
    {"p": "pak", "s": 100, "h": "c" * 64, "c": [{"h": "../../../../home/user/Documents", "s": 100}]}]))
put("manifest", "digest-upper", manifest(files=[{"p": "a", "s": 1, "h": "A" * 64}]))
put("manifest", "digest-short", manifest(files=[{"p": "a", "s": 1, "h": "a" * 63}]))
put("manifest", "launcher-digest", manifest(launcher={"v": 3, "h": "..", "s": 10}))
put("manifest", "two-sizes", manifest(files=[{"p": "a", "s": 2**62 + 2**61, "h": H}, {"p": "b", "s": 0, "h": H}]))
put("manifest", "control-version", '{"version":"1\\u001b]0;x\\u0007","build":1,"app":"G","files":[]}')
put("manifest", "control-path", manifest(files=[{"p": "a\rb\u009b\u202e", "s": 1, "h": H}]))

def ints(*values):
    return b"".join(struct.pack("<q", v) for v in values)
put("chunk_list", "sound", ints(600000, 300000, 300000))
put("chunk_list", "short", ints(600001, 300000, 300000))
put("chunk_list", "negative", ints(0, -1, 1))
put("chunk_list", "overflow", ints(2, 2**63 - 1, 2**63 - 1, 4))
put("chunk_list", "empty", ints(12345))

def package(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for path, kind, data, mode in entries:
            info = zipfile.ZipInfo(path)
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            if kind == "link":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            elif kind == "dir":
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
            z.writestr(info, data)
    return out.getvalue()

bundle = [("Korvex.app/", "dir", b"", 0o755), ("Korvex.app/AppRun", "file", b"#!/bin/sh\n", 0o755),
          ("Korvex.app/usr/bin/korvex-launcher", "file", b"\x7fELF", 0o755),
          ("Korvex.app/korvex.png", "file", b"png", 0o644), ("Korvex.app/.DirIcon", "link", b"korvex.png", 0)]
put("unzip", "sound", package(bundle))
put("unzip", "dotdot", package(bundle + [("Korvex.app/../../evil", "file", b"x", 0o644)]))
put("unzip", "absolute", package(bundle + [("/tmp/evil", "file", b"x", 0o644)]))
put("unzip", "link-out", package(bundle + [("Korvex.app/out", "link", b"../../outside", 0)]))
put("unzip", "link-chain", package(bundle + [("Korvex.app/here", "link", b".", 0), ("Korvex.app/up", "link", b"here/../..", 0)]))
put("unzip", "through-link", package(bundle + [("Korvex.app/l", "link", b"/tmp", 0), ("Korvex.app/l/evil", "file", b"x", 0o644)]))
put("unzip", "bomb", package(bundle + [("Korvex.app/bomb", "file", b"\0" * (4 << 20), 0o644)]))
put("unzip", "setuid", package(bundle + [("Korvex.app/su", "file", b"x", 0o6755)]))

# Reply heads: two bytes (offset, size + 1) before the header's text.
put("head_rules", "range-rest", bytes([5, 11]) + b"bytes 5-9/10")
put("head_rules", "range-star", bytes([5, 11]) + b" bytes 5-9/*  ")
put("head_rules", "range-signed", bytes([5, 11]) + b"bytes +5-9/10")
put("head_rules", "range-other", bytes([0, 0]) + b"bytes 0-99999999999999999999/1")
put("head_rules", "length", bytes([0, 0]) + b"42, 42,42")
put("head_rules", "length-two", bytes([0, 0]) + b"42,43")
# Proxy variables: host, http_proxy, https_proxy, all_proxy, no_proxy.
put("proxy", "direct", b"updates.example\0http://proxy:3128\0\0\0*")
put("proxy", "domain", b"cdn.example.com\0\0proxy:8080\0\0.example.com")
put("proxy", "network", b"10.1.2.3\0http://p:1\0\0socks5h://s:1080\010.0.0.0/8,::1/999")
put("proxy", "password", b"h\0http://u:p@ss@proxy:3128\0\0\0")
# Remote listings, as rclone's daemon answers operations/list.
put("listing", "sound", json.dumps({"list": [{"Name": H, "Size": 10, "ModTime": "2026-12-18T12:00:00.000Z"}]}))
put("listing", "hostile", json.dumps({"list": [{"Name": "../x", "Size": -4}, {"Name": "a\nb", "Size": 1.5},
                                               {"Name": 7}, {"Size": 1e300}, "x", {"Name": "", "Size": "10"}]}))
# Piece logs: the piece count, then the log's bytes.
header = b"KVXPLOG1" + b"0123456789abcdef" * 4
put("piece_log", "sound", bytes([3]) + header + struct.pack("<q", 3) + struct.pack("<qqq", 10, 0, 5))
put("piece_log", "negative", bytes([2]) + header + struct.pack("<q", 2) + struct.pack("<qq", -1, 2**63 - 1))
put("piece_log", "other-key", bytes([1]) + b"KVXPLOG1" + b"x" * 64 + struct.pack("<qq", 1, 7))
put("piece_log", "short", bytes([4]) + header[:20])

# Patch documents, and frames with a reference (the size said, in 256s; the reference's length; then both).
put("forms", "document", json.dumps({"from": 1, "to": 2, "patches": [{"t": H, "ts": 10, "h": "b" * 64, "s": 5, "r": [{"h": "c" * 64, "s": 4}]}]}, separators=(",", ":")))
put("forms", "document-bad", '{"from":1,"to":2,"patches":[{"t":"x","ts":-1,"h":"","s":5,"r":[]}]}')
import subprocess
frame = subprocess.run(["zstd", "-q", "-c", "-19"], input=b"a" * 512, capture_output=True).stdout
put("forms", "frame", bytes([2, 0]) + frame)
put("forms", "frame-too-small", bytes([1, 0]) + frame)
