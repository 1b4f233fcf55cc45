#!/usr/bin/env python3
"""The bytes an update takes over the network, and what other techniques send
for the same pair of builds. See bench/bytes_bench.sh for the options."""
import argparse, concurrent.futures, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1e6


def run(cmd, env=None, check=True, capture=False, **kw):
    r = subprocess.run(cmd, env=env, check=False, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE if capture else None, text=capture, **kw)
    if check and r.returncode != 0:
        sys.exit(f"bytes_bench: {' '.join(map(str, cmd))} failed ({r.returncode}){': ' + r.stderr if capture else ''}")
    return r


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def as_bundle(source, bundle):
    """A copy of a tree as a game bundle: symbolic links and the folders they
    leave empty dropped (the publisher takes regular files only)."""
    if os.path.isdir(bundle):
        return bundle
    tmp = bundle + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    run(["cp", "-a", "--reflink=auto", source, tmp])
    run(["find", tmp, "-type", "l", "-delete"])
    run(["find", tmp, "-mindepth", "1", "-type", "d", "-empty", "-delete"])
    run(["chmod", "-R", "u+rwX", tmp])
    os.rename(tmp, bundle)
    return bundle


def debian_tree(cache, packages, version):
    """The packages at a version, fetched with apt-get download (kept) and unpacked."""
    tree = os.path.join(cache, "trees", "+".join(packages) + "_" + version.replace(":", "%3a"))
    if os.path.isdir(tree):
        return tree
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    tmp = tree + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    for p in packages:
        found = [f for f in os.listdir(debs) if f.startswith(p + "_") and version.replace(":", "%3a") in f]
        if not found:
            run(["apt-get", "download", f"{p}={version}"], cwd=debs)
            found = [f for f in os.listdir(debs) if f.startswith(p + "_") and version.replace(":", "%3a") in f]
        run(["dpkg-deb", "-x", os.path.join(debs, found[0]), tmp])
    os.rename(tmp, tree)
    return tree


class Server:
    def __init__(self, folder, state):
        self.state = state
        self.url = subprocess.check_output([os.path.join(here, "scripts/serve-folder.sh"), folder, state], text=True).strip()

    def reset(self):
        open(os.path.join(self.state, "access.log"), "w").close()

    def served(self, prefix=""):
        total, paths = 0, []
        with open(os.path.join(self.state, "access.log")) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0].startswith(prefix):
                    total += int(parts[2])
                    paths.append(parts[0])
        return total, paths

    def stop(self):
        try:
            os.kill(int(open(os.path.join(self.state, "nginx.pid")).read()), signal.SIGTERM)
        except Exception:
            pass


def publish(build_dir, bundle, out, number, forms, taskset):
    cmd = [os.path.join(build_dir, "src/korvex-publish"), bundle, out, "--version", str(number), "--build", str(number),
           "--app", "Game.app"]
    if not forms:
        cmd.append("--no-forms")
    if taskset:
        cmd = ["taskset", "-c", taskset] + cmd
    start = time.time()
    run(cmd)
    return time.time() - start


PEAKS = {}


def launch(build_dir, url, player, probe=None):
    """The launcher, headless, on a data folder of its own; with `probe`, the
    probed one (bench/probe_launcher.cpp), whose peak anonymous memory and
    longest main-thread stall are kept under that name."""
    env = dict(os.environ, KORVEX_UPDATE_URL=url, XDG_DATA_HOME=player, HOME=player)
    program = os.path.join(build_dir, "bench/probe-launcher" if probe else "src/korvex-launcher")
    start = time.time()
    r = run([program, "--headless"], env=env, check=False, capture=True)
    if r.returncode != 0:
        sys.exit("bytes_bench: the launcher failed:\n" + r.stdout + r.stderr)
    if probe:
        memory = re.search(r"peak anonymous memory: (\d+) KiB", r.stderr)
        stall = re.search(r"main-thread stall: (\d+) ms", r.stderr)
        PEAKS[probe] = (int(memory.group(1)) // 1024 if memory else -1, int(stall.group(1)) if stall else -1)
    return time.time() - start


def zstd_size(args):
    return int(subprocess.check_output(["sh", "-c", 'zstd -q -c "$@" 2>/dev/null | wc -c', "zstd"] + args))


def parallel_sum(jobs):
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return sum(pool.map(zstd_size, jobs))


def rsync_bytes(work, old, new, extra, label):
    """rsync of the new tree onto a copy of the old one, through an rsync daemon on loopback: the bytes it received."""
    conf = os.path.join(work, "rsyncd.conf")
    port = free_port()
    with open(conf, "w") as f:
        f.write(f"use chroot = no\n[new]\npath = {new}\nread only = yes\n")
    daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", f"--config={conf}", f"--port={port}", "--address=127.0.0.1"])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        dest = os.path.join(work, "rsync-" + label)
        shutil.rmtree(dest, ignore_errors=True)
        run(["cp", "-a", "--reflink=auto", old, dest])
        start = time.time()
        r = run(["rsync", "-a", "--no-whole-file", "--delete", "--stats"] + extra + [f"rsync://127.0.0.1:{port}/new/", dest + "/"],
                capture=True)
        seconds = time.time() - start
        received = int(re.search(r"Total bytes received: ([\d,]+)", r.stdout).group(1).replace(",", ""))
        shutil.rmtree(dest, ignore_errors=True)
        return received, seconds
    finally:
        daemon.terminate()
        daemon.wait()


def objects_of(m):
    out = {}
    for f in m["files"]:
        if f.get("c"):
            for c in f["c"]:
                out[c["h"]] = c["s"]
        else:
            out[f["h"]] = f["s"]
    return out


def main():
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--debian")
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "korvex-bytes-bench"))
    ap.add_argument("--rate", default="100mbit")
    ap.add_argument("--no-rate", action="store_true")
    ap.add_argument("--taskset", default="")
    ap.add_argument("--label", default="")
    ap.add_argument("--launcher-only", action="store_true")
    ap.add_argument("rest", nargs="*")
    a = ap.parse_args()
    if a.debian:
        if len(a.rest) < 2:
            sys.exit("usage: bytes_bench.sh --debian PKG[,PKG] OLD_VERSION NEW_VERSION [BUILD_DIR]")
        packages = a.debian.split(",")
        old_tree = debian_tree(a.cache, packages, a.rest[0])
        new_tree = debian_tree(a.cache, packages, a.rest[1])
        label = a.label or f"{a.debian} {a.rest[0]} -> {a.rest[1]}"
        build_dir = a.rest[2] if len(a.rest) > 2 else os.path.join(here, "build")
    else:
        if len(a.rest) < 2:
            sys.exit("usage: bytes_bench.sh OLD_DIR NEW_DIR [BUILD_DIR]")
        old_tree, new_tree = map(os.path.abspath, a.rest[:2])
        label = a.label or f"{os.path.basename(old_tree)} -> {os.path.basename(new_tree)}"
        build_dir = a.rest[2] if len(a.rest) > 2 else os.path.join(here, "build")
    build_dir = os.path.abspath(build_dir)
    os.makedirs(a.cache, exist_ok=True)
    key = re.sub(r"[^A-Za-z0-9.+-]", "_", label)
    bundles = os.path.join(a.cache, "bundles", key)
    os.makedirs(bundles, exist_ok=True)
    old = as_bundle(old_tree, os.path.join(bundles, "old"))
    new = as_bundle(new_tree, os.path.join(bundles, "new"))
    work = tempfile.mkdtemp(prefix="korvex-bytes.", dir=os.environ.get("TMPDIR", "/tmp"))
    servers = []
    try:
        results = {}
        for variant, forms in (("today", False), ("forms", True)):
            srv = os.path.join(work, variant, "srv")
            publish(build_dir, old, srv, 1, forms, a.taskset)
            server = Server(srv, os.path.join(work, variant, "nginx"))
            servers.append(server)
            player = os.path.join(work, variant, "player")
            launch(build_dir, server.url, player)
            seconds = publish(build_dir, new, srv, 2, forms, a.taskset)
            server.reset()
            update_seconds = launch(build_dir, server.url, player, probe=f"{variant} update")
            update, paths = server.served()
            fresh_player = os.path.join(work, variant, "fresh")
            server.reset()
            launch(build_dir, server.url, fresh_player, probe=f"{variant} fresh install")
            fresh, _ = server.served()
            results[variant] = dict(update=update, paths=paths, fresh=fresh, publish=seconds, seconds=update_seconds, srv=srv,
                                    server=server)
        today = results["today"]
        if a.launcher_only:
            forms = results["forms"]
            print(f"\n## {label}: launcher raw {today['update']/MB:.1f} MB, with forms {forms['update']/MB:.1f} MB; "
                  f"fresh {today['fresh']/MB:.1f} / {forms['fresh']/MB:.1f} MB; publish with forms {forms['publish']:.1f} s; "
                  + ", ".join(f"{k} {v[0]} MiB" for k, v in PEAKS.items()))
            if not a.no_rate and os.geteuid() == 0:
                shaped(a.rate, work, build_dir, old, new)
            return
        m1 = json.load(open(os.path.join(today["srv"], "manifests", "1.json")))
        m2 = json.load(open(os.path.join(today["srv"], "manifests", "2.json")))
        files = os.path.join(today["srv"], "files")
        # The same objects, each compressed alone.
        fetched_objects = [p.split("/")[-1] for p in today["paths"] if p.startswith("/files/")]
        each19 = parallel_sum([["-19", os.path.join(files, h)] for h in fetched_objects])
        fresh19 = parallel_sum([["-19", os.path.join(files, h)] for h in objects_of(m2)])
        # Each changed file as one patch against its old self.
        old_files = {f["p"]: f for f in m1["files"]}
        jobs = []
        for f in m2["files"]:
            was = old_files.get(f["p"])
            if was and was["h"] == f["h"]:
                continue
            target = os.path.join(new, f["p"])
            if was and was["s"] < (2 << 30) and f["s"] < (2 << 30):
                jobs.append(["-19", "--long=31", "--patch-from=" + os.path.join(old, f["p"]), target])
            else:
                jobs.append(["-19", target])
        per_file = parallel_sum(jobs)
        rsync_plain, _ = rsync_bytes(work, old, new, [], "plain")
        rsync_z19, _ = rsync_bytes(work, old, new, ["-z", "--zc=zstd", "--zl=19"], "z19")
        forms = results["forms"]
        changed = sum(s for h, s in objects_of(m2).items() if h not in objects_of(m1))
        print(f"\n## {label}")
        print(f"machine: {os.cpu_count()} cores" + (f", publishing on cores {a.taskset}" if a.taskset else ""))
        print("| bytes (MB = 10^6) | launcher, raw objects | rsync --no-whole-file | rsync + zstd -19 | the same objects, zstd -19 each "
              "| each changed file as one zstd patch (--long=31) | launcher, smaller forms |")
        print("|---|---|---|---|---|---|---|")
        print(f"| update | {today['update']/MB:.1f} | {rsync_plain/MB:.1f} | {rsync_z19/MB:.1f} | {each19/MB:.1f} | {per_file/MB:.1f} "
              f"| **{forms['update']/MB:.1f}** |")
        print(f"| fresh install | {today['fresh']/MB:.1f} | | | {fresh19/MB:.1f} | | **{forms['fresh']/MB:.1f}** |")
        print(f"update with forms / rsync + zstd -19: {forms['update']/max(rsync_z19,1):.2f}x; / per-file patches: "
              f"{forms['update']/max(per_file,1):.2f}x; fresh install / each object at -19: {forms['fresh']/max(fresh19,1):.3f}x")
        print(f"publishing build 2 (changed objects {changed/MB:.0f} MB): raw {today['publish']:.1f} s, with forms {forms['publish']:.1f} s "
              f"({(forms['publish'] - today['publish']) / max(changed / 2**30, 1e-9):.0f} s per GiB changed beyond the raw publish)")
        print(f"update on loopback: raw {today['seconds']:.2f} s, with forms {forms['seconds']:.2f} s")
        print("peak anonymous memory / longest main-thread stall: " +
              ", ".join(f"{k} {v[0]} MiB / {v[1]} ms" for k, v in PEAKS.items()))
        if not a.no_rate:
            if os.geteuid() != 0:
                print("(the timing over a limited link needs root for tc on lo: left out)")
            else:
                shaped(a.rate, work, build_dir, old, new)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


def shaped(rate, work, build_dir, old, new):
    """The update with forms and rsync -z, each over loopback limited to `rate`
    (tc's token bucket on lo, the same for both); build 1 is installed unlimited."""
    srv = os.path.join(work, "shaped-srv")
    publish(build_dir, old, srv, 1, True, "")
    server = Server(srv, os.path.join(work, "shaped-nginx"))
    try:
        player = os.path.join(work, "shaped-player")
        launch(build_dir, server.url, player)
        publish(build_dir, new, srv, 2, True, "")
        run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "256kb", "latency", "100ms"])
        try:
            update = launch(build_dir, server.url, player)
            _, rsync_z = rsync_bytes(work, old, new, ["-z"], "shaped")
        finally:
            run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)
    finally:
        server.stop()
    print(f"over {rate} (tc on lo): the update with forms {update:.1f} s, rsync -z {rsync_z:.1f} s: {update/max(rsync_z,1e-9):.2f}x")


if __name__ == "__main__":
    main()
