#!/usr/bin/env python3
"""Checks that the build keeps the layers apart: no source can include a header of a layer
above its own, because its compile line does not reach that layer's folders.

Reads the build tree's compile_commands.json and, for each layer's compile flags, compiles a
probe that includes a header of every layer above it; each such include must fail as not
found. A probe of the layer's own header must compile, so the test cannot pass by breaking
every include.

Usage: layer_includes_test.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# Each layer's folder and one header of it (the gain control's folder holds only a header and
# so has no compile line of its own).
HEADERS = {
    "platform/nn": "platform/nn/net.h",
    "platform/awnn": "platform/awnn/awnn.h",
    "platform/wav": "platform/wav/wav_reader.h",
    "platform/fft": "platform/fft/fft_real.h",
    "asr_lib": "asr_lib/ts_asr.h",
}
# The layers that each layer must not reach.
ABOVE = {
    "platform/nn": ["platform/awnn", "asr_lib"],
    "platform/awnn": ["asr_lib"],
    "platform/wav": ["asr_lib"],
    "platform/fft": ["asr_lib"],
    "asr_lib": [],
}


# Targets built in batches compile generated sources under the build tree; their target names
# the layer.
BATCHED = {"tovik_nn": "platform/nn"}


def layer_of(path, source_dir):
    for target, layer in BATCHED.items():
        if "/CMakeFiles/%s.dir/Unity/" % target in path:
            return layer
    rel = os.path.relpath(path, source_dir)
    for layer in sorted(HEADERS, key=len, reverse=True):
        if rel.startswith(layer + "/"):
            return layer
    return None


def probe(args, header, workdir):
    """Compiles '#include "header"' with the flags of one compile line; returns stderr or None."""
    src = os.path.join(workdir, "probe.cc")
    with open(src, "w") as f:
        f.write('#include "%s"\n' % header)
    cmd = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = a != "-c"
            continue
        if a.endswith((".cc", ".cpp", ".c")) or a in ("-MD", "-MMD"):
            continue
        cmd.append(a)
    cmd += ["-fsyntax-only", src]
    r = subprocess.run(cmd, cwd=workdir, capture_output=True, text=True)
    return None if r.returncode == 0 else r.stderr


def main():
    build_dir, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    seen = {}
    for c in commands:
        layer = layer_of(os.path.realpath(c["file"]), source_dir)
        if layer is None:
            continue
        args = c["arguments"] if "arguments" in c else shlex.split(c["command"])
        seen.setdefault(layer, args)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for layer, header in HEADERS.items():
            if layer not in seen:
                failures.append("%s: no compile line in the build" % layer)
                continue
            args = seen[layer]
            err = probe(args, header, work)
            if err is not None:
                failures.append("%s cannot include its own %s:\n%s" % (layer, header, err))
            for up in ABOVE[layer]:
                err = probe(args, HEADERS[up], work)
                if err is None or "No such file" not in err:
                    failures.append("%s can include %s from the layer above it" %
                                    (layer, HEADERS[up]))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("%d layers checked: each reaches its own headers and none above it" % len(HEADERS))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
