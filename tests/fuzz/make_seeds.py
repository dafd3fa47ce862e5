#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the data the test suite makes: the network
runner's conformance corpus and the tone model, graphs and dictionaries written by wfst_mkdata,
WAV files from make_tone_wav (and sox, for other encodings), keyword lists.

Usage: make_seeds.py TOOLS_DIR OUT_DIR   (TOOLS_DIR: a build tree with the engine's tools)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(cmd):
    """Runs a tool quietly; its output is shown only when it fails."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(cmd), r.stdout.decode(errors="replace")))


def write(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def nn_seeds(tools, out, tmp):
    corpus = os.environ.get("TOVIK_NN_CASES") or os.path.join(ROOT, "tests/data/ncnn-conformance")
    for case in sorted(os.listdir(corpus)):
        param = os.path.join(corpus, case, "model.param")
        if os.path.isfile(param):
            write(out, "nn_model_fuzz", case, read(param) + b"\0" + read(param[:-5] + "bin"))
    model = os.path.join(tmp, "tone_am")
    run([os.path.join(tools, "make_tone_model"), model, "yi1:500", "er4:1200"])
    write(out, "nn_model_fuzz", "tone_am", read(model + ".param") + b"\0" + read(model + ".bin"))


GRAPHS = {
    "two_states": "0 1 5 7 1.0\n1 0.5\n",
    "example": "0 1 5 3 0.5\n0 2 7 4 1.0\n1 3 0 0 0.25\n2 3 9 5 0.5\n3 0.0\n",
    "epsilon_loop": "0 1 0 0 0.5\n1 0 3 2 1.0\n1 2 4 3\n2 1.5\n",
    "two_finals": "0 1 5 11\n0 2 7 12\n1 0.0\n2 1.0\n",
}


def sfst_seeds(tools, out, tmp):
    for name, text in GRAPHS.items():
        src = os.path.join(tmp, name + ".txt")
        with open(src, "w") as f:
            f.write(text)
        g, s = os.path.join(tmp, name + ".sfst"), os.path.join(tmp, name + ".sym")
        run([os.path.join(tools, "wfst_mkdata"), "sfst", src, g, s])
        graph, labels = read(g), read(s)
        for flag in (0, 1):
            write(out, "sfst_fuzz", "%s_%d" % (name, flag),
                  bytes([flag]) + struct.pack("<I", len(graph)) + graph + labels)


DICTS = {
    "three": b"a\nbb\nccc\n",
    "pinyin": b"<eps>\nsil\nni3\nhao3\nzhong1\nguo2\n",
    "crlf": b"one\r\ntwo\r\n",
    "blank_lines": b"\n\n\n",
    "no_last_newline": b"x\ny",
}


def dict_seeds(tools, out, tmp):
    for name, text in DICTS.items():
        write(out, "dict_fuzz", name + "_txt", b"\0" + text)
        src, dst = os.path.join(tmp, name + ".txt"), os.path.join(tmp, name + ".bin")
        with open(src, "wb") as f:
            f.write(text)
        run([os.path.join(tools, "wfst_mkdata"), "dict", src, dst])
        write(out, "dict_fuzz", name + "_bin", b"\1" + read(dst))


def audio_seeds(tools, out, tmp):
    wav = os.path.join(tmp, "tones.wav")
    run([os.path.join(tools, "make_tone_wav"), wav, "500:40", "0:20", "1200:30"])
    files = {"tones": read(wav)}
    # Other encodings and shapes the WAV layer takes or refuses, when sox is there.
    if shutil.which("sox"):
        for name, opts in {"u8": ["-e", "unsigned", "-b", "8"], "s24": ["-b", "24"],
                           "float": ["-e", "float", "-b", "32"], "alaw": ["-e", "a-law"],
                           "stereo": ["-c", "2"], "rate44k": ["-r", "44100"]}.items():
            dst = os.path.join(tmp, name + ".wav")
            run(["sox", wav] + opts + [dst])
            files[name] = read(dst)
    for name, data in files.items():
        write(out, "audio_source_fuzz", name, b"\0" + data)
        write(out, "audio_source_fuzz", name + "_small_blocks", b"\2" + data)
    pcm = files["tones"][44:]
    write(out, "audio_source_fuzz", "pcm", b"\1" + pcm)
    write(out, "audio_source_fuzz", "pcm_odd", b"\3" + pcm[:4001])


KEYWORDS = {
    "toned": (3, b"ni3 hao3\nxiao3 zhi4\n~hao3 xiao3\n~ni3 ni2 li3\n"),
    "toneless": (0, b"ni hao\nzhong guo ren\n~hao xiao\n"),
    "empty_keyword": (1, b"\nni3 hao3 \n"),
    "unknown_similar": (3, b"ni3 hao3\n~hao3 xiao3 nope hao1\n"),
}


def kws_seeds(out):
    for name, (flags, text) in KEYWORDS.items():
        write(out, "kws_fuzz", name, bytes([flags]) + text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tools, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    with tempfile.TemporaryDirectory() as tmp:
        nn_seeds(tools, out, tmp)
        sfst_seeds(tools, out, tmp)
        dict_seeds(tools, out, tmp)
        audio_seeds(tools, out, tmp)
        kws_seeds(out)


if __name__ == "__main__":
    main()
