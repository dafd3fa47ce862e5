#!/usr/bin/env python3
"""The main job: the whole recogniser driven from Python.

Makes a test acoustic model whose syllables answer to tones, a WAV file whose tones say the
digits "yi1 er4 san1", the keyword "ni3 hao3" and the sentence "jin1 tian1 tian1 qi4"
(今天 天气) with pauses between them, and a small decoding graph with its tables; then opens the engine through _tovik_speech.Asr with the digit,
keyword and large-vocabulary decoders, runs it to the end of the file and says what it heard.

Usage: examples/demo.py [BUILD_DIR]    (default: build/ beside this folder)
The material goes to BUILD_DIR/main_job/.
"""
import os
import re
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
         "jin1": 900, "tian1": 1600, "qi4": 3300}

# What the WAV file says, as (syllable, ms) or (None, ms of silence): digits, the keyword,
# and the sentence 今天 天气 ("today's weather"), each followed by a pause.
SPEECH = [(None, 500), ("yi1", 400), (None, 300), ("er4", 400), (None, 300), ("san1", 400),
          (None, 2500), ("ni3", 400), ("hao3", 400),
          (None, 2500), ("jin1", 400), ("tian1", 800), ("qi4", 400), (None, 3500)]

# The large-vocabulary decoder's words and their syllables; its graph reads any sequence.
WORDS = [("一", "yi1"), ("二", "er4"), ("三", "san1"), ("你好", "ni3 hao3"),
         ("今天", "jin1 tian1"), ("天气", "tian1 qi4")]


def graph_text(words, phone_id):
    """A loop over the words in OpenFst's text form, each word written on its first
    syllable's arc. A syllable lasts several frames, and the search follows no self-loop, so
    each syllable gets a pair of states that alternate."""
    lines = []
    states = 1  # state 0 starts and ends every word
    for word_id, (_, pinyin) in enumerate(words, 1):
        prev = [0]
        for i, syllable in enumerate(pinyin.split()):
            label = phone_id[syllable]
            a, b = states, states + 1
            states += 2
            # Entering a word costs 1, so that a long syllable stays one word.
            lines += ["%d %d %d %d %s" % (p, a, label, word_id, 1.0) if i == 0 else
                      "%d %d %d 0" % (p, a, label) for p in prev]
            lines += ["%d %d %d 0" % (a, b, label), "%d %d %d 0" % (b, a, label)]
            prev = [a, b]
        lines += ["%d 0 0 0" % p for p in prev]
    return "\n".join(lines + ["0"]) + "\n"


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
    # Phone 1 stands for syllables that the graph lacks: a filler, never a syllable.
    phones = ["<eps>", "sil"] + sorted({s for _, p in WORDS for s in p.split()})
    phone_id = {p: i for i, p in enumerate(phones)}
    write("phones.txt", "".join(p + "\n" for p in phones))
    write("words.txt", "".join(w + "\n" for w in ["<eps>"] + [w for w, _ in WORDS]))
    tool("wfst_mkdata", "sfst", write("graph.txt", graph_text(WORDS, phone_id)),
         os.path.join(WORK, "graph.sfst"), os.path.join(WORK, "graph.sym"))


def main():
    make_material()
    os.chdir(WORK)

    digits = []
    score_blocks = []
    detections = []
    sentences = []

    def on_digits(text):
        print("digits:", text)
        digits.append(text)

    keywords = [["ni3 hao3", 0.5]]

    def on_keywords(scores):
        print("keywords:", " ".join("%.3f" % s for s in scores))
        score_blocks.append(scores)
        for (text, gate), score in zip(keywords, scores):
            if score >= gate:  # a repeat of the same utterance comes negated
                detections.append("%s (score %.3f, block %d)" % (text, score, len(score_blocks)))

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
    # The words text keeps every sentence committed so far, each closed by "," or ".".
    transcript = sentences[-1] if sentences else ""
    committed = re.findall(r"[^,.]*[,.]", transcript)
    print()
    print("heard digits:", said)
    print("heard keyword:", "; ".join(detections) or "none")
    print("heard sentence:", committed[-1] if committed else "none")
    print("transcript:", transcript)


if __name__ == "__main__":
    main()
