#!/usr/bin/env python3
"""The main job: the whole recogniser driven from Python.

Makes a test acoustic model whose syllables answer to tones, a WAV file whose tones say the
digits "yi1 er4 san1", the keyword "ni3 hao3" and the sentence "da3 kai1 kong1 tiao2"
(打开 空调, "switch on the air conditioner") with pauses between them, and a small decoding
graph with its tables; then opens the engine through _tovik_speech.Asr with the digit,
keyword and large-vocabulary decoders, runs it to the end of the file and says what it heard.

Usage: examples/demo.py [BUILD_DIR]    (default: build/ beside this folder)
The material goes to BUILD_DIR/main_job/.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
WORK = os.path.join(BUILD, "main_job")

# The module is built into BUILD/python (use PYTHONPATH=build/python in your own programs).
sys.path.insert(0, os.path.join(BUILD, "python"))
import _tovik_speech  # noqa: E402

# Each syllable of the test model answers to a tone of its own (Hz).
TONES = {"yi1": 500, "er4": 1200, "san1": 2600, "ni3": 700, "hao3": 2000,
         "da3": 400, "kai1": 900, "kong1": 1600, "tiao2": 3300}

# What the WAV file says: (syllable, ms) or (None, ms of silence).
SPEECH = [(None, 500), ("yi1", 400), (None, 300), ("er4", 400), (None, 300), ("san1", 400),
          (None, 1500), ("ni3", 400), ("hao3", 400), (None, 1500),
          ("da3", 100), (None, 60), ("kai1", 100), (None, 300),
          ("kong1", 100), (None, 60), ("tiao2", 100), (None, 3500)]

# The graph: any sequence of the two words, each written on its first syllable's arc.
PHONES = ["<eps>", "sil", "da3", "kai1", "kong1", "tiao2"]
WORDS = ["<eps>", "打开", "空调"]
GRAPH = """\
0 1 2 1
1 1 2 0
1 2 3 0
2 2 3 0
2 0 0 0
0 3 4 2
3 3 4 0
3 4 5 0
4 4 5 0
4 0 0 0
0
"""


def tool(name, *args):
    subprocess.run([os.path.join(BUILD, name)] + [str(a) for a in args], check=True)


def write(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def make_material():
    os.makedirs(WORK, exist_ok=True)
    tool("make_tone_model", os.path.join(WORK, "tone_am"),
         *["%s:%d" % pair for pair in TONES.items()])
    tool("make_tone_wav", os.path.join(WORK, "demo.wav"),
         *["%d:%d" % (TONES[s] if s else 0, ms) for s, ms in SPEECH])
    tool("wfst_mkdata", "sfst", write("graph.txt", GRAPH),
         os.path.join(WORK, "graph.sfst"), os.path.join(WORK, "graph.sym"))
    write("phones.txt", "".join(p + "\n" for p in PHONES))
    write("words.txt", "".join(w + "\n" for w in WORDS))


def main():
    make_material()
    os.chdir(WORK)

    digits = []
    detections = []
    sentences = []

    def on_digits(text):
        print("digits:", text)
        digits.append(text)

    keywords = [["ni3 hao3", 0.5]]

    def on_keywords(scores):
        print("keywords:", " ".join("%.3f" % s for s in scores))
        for (text, gate), score in zip(keywords, scores):
            if score >= gate:  # a repeat of the same utterance comes negated
                detections.append("%s (score %.3f, block %d)" % (text, score, len(digits)))

    def on_sentence(words, pinyin):
        print("sentence: %s | %s" % (words, pinyin))
        sentences.append(words)

    asr = _tovik_speech.Asr()
    if not asr.open("demo.wav", "tone_am", device_type=2):
        sys.exit("the engine did not open")
    asr.set_dig(640, cb=on_digits)
    asr.set_kws(keywords, [], on_keywords)
    asr.set_lvcsr("graph.sfst", "graph.sym", "phones.txt", "words.txt", cb=on_sentence)
    while asr.run():
        pass
    asr.exit()

    # Each digit reading covers the last 4 seconds; the fullest one is what was said.
    said = max(digits, key=lambda t: (sum(c.isdigit() for c in t), len(t)), default="")
    committed = [s for s in sentences if s.endswith((",", "."))]
    print()
    print("heard digits:", said)
    print("heard keyword:", "; ".join(detections) or "none")
    print("heard sentence:", committed[-1] if committed else "none")


if __name__ == "__main__":
    main()
