"""The Python module _tovik_speech end to end: class Asr over the engine, with a test acoustic
model whose syllables answer to tones and WAV files of those tones.

Runs under every interpreter the module is built for (the standard library's unittest only).
The build tells it where things are: TOVIK_TOOLS_DIR (make_tone_model, make_tone_wav,
wfst_mkdata), TOVIK_PY_MODULES ("version=file" of every build of the module, for the version
check) and TOVIK_OTHER_PYTHONS (other interpreters of this version that must import it).
"""
import contextlib
import ctypes
import gc
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
import weakref

import _tovik_speech
from _tovik_speech import Asr

TOOLS = os.environ.get("TOVIK_TOOLS_DIR", "")
LIBC = ctypes.CDLL(None)

# Syllables of the test model and the tones they answer to (Hz).
TONES = {"yi1": 500, "er4": 1200, "san1": 2600, "ni3": 700, "hao3": 2000, "xiao3": 3400,
         "jin1": 900, "tian1": 1600, "qi4": 3300}

# Audio, as (syllable or None for silence, milliseconds).
SOUNDS = {
    # "1 2", a pause of more than 640 ms, "3": the digit text reads "_12_3".
    "digits": [(None, 500), ("yi1", 400), (None, 300), ("er4", 400), (None, 850),
               ("san1", 400), (None, 1200)],
    # The keyword "ni3 hao3" once, between silences.
    "nihao": [(None, 600), ("ni3", 400), ("hao3", 400), (None, 2600)],
    # "ni3 xiao3": heard as the keyword only where xiao3 counts as similar to hao3.
    "nixiao": [(None, 600), ("ni3", 400), ("xiao3", 400), (None, 2600)],
    # One and a half blocks of 768 ms.
    "short": [(None, 1152)],
    # 今天 天气 for the large-vocabulary decoder, committed with "." by the long pause.
    "sentence": [(None, 500), ("jin1", 400), ("tian1", 800), ("qi4", 400), (None, 3500)],
    # The grammar's sentence, a syllable held longer than it allows, a pause, the sentence
    # again.
    "grammar": [(None, 500), ("yi1", 400), ("er4", 400), (None, 800), ("san1", 400),
                (None, 2600), ("yi1", 400), ("er4", 400), (None, 3500)],
}
# The project's small graph over 你好 世界 今天 天气, in OpenFst's text form.
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
GRAPH = os.path.join(ROOT, "tools", "data", "lvcsr_demo")

# What set_kws raises for an element that does not convert, whatever the binding library's
# build says.
CAST_ERROR = "Unable to cast Python instance to C++ type (compile in debug mode for details)"

D = None  # folder of the test material, made once


def setUpModule():
    global D
    D = tempfile.mkdtemp(prefix="tovik_py_")
    run_tool("make_tone_model", path("am"), *["%s:%d" % t for t in TONES.items()])
    for name, segs in SOUNDS.items():
        run_tool("make_tone_wav", path(name + ".wav"),
                 *["%d:%d" % (TONES[s] if s else 0, ms) for s, ms in segs])
    run_tool("wfst_mkdata", "sfst", os.path.join(GRAPH, "graph.txt"), path("g.sfst"),
             path("g.sym"))
    for table in ("phones", "words"):
        run_tool("wfst_mkdata", "syms", os.path.join(GRAPH, table + ".syms"), path(table + ".txt"))
    # A grammar of one sentence, yi1 er4 = 一 二, each syllable held over any number of rows
    # by a pair of alternating states, and after it at most one row of san1: a san1 held
    # longer leaves the search no token.
    write(path("grammar.txt"), "0 1 2 1\n1 2 2 0\n2 1 2 0\n1 3 3 2\n2 3 3 2\n3 4 3 0\n"
                               "4 3 3 0\n3 5 4 0\n4 5 4 0\n3\n4\n5\n")
    write(path("grammar_phones.syms"), "<eps>\t0\nsil\t1\nyi1\t2\ner4\t3\nsan1\t4\n")
    write(path("grammar_words.syms"), "<eps>\t0\n一\t1\n二\t2\n")
    run_tool("wfst_mkdata", "sfst", path("grammar.txt"), path("grammar.sfst"),
             path("grammar.sym"))
    for table in ("phones", "words"):
        run_tool("wfst_mkdata", "syms", path("grammar_%s.syms" % table),
                 path("grammar_%s.txt" % table))
    # A word table whose entry for 天气 is not UTF-8.
    with open(path("words.txt"), "rb") as f:
        words = f.read()
    with open(path("badwords.txt"), "wb") as f:
        f.write(words.replace("天气".encode(), b"\xff\xfe"))


def write(name, text):
    with open(name, "w", encoding="utf-8") as f:
        f.write(text)


def tearDownModule():
    shutil.rmtree(D, ignore_errors=True)


def path(name):
    return os.path.join(D, name)


def run_tool(name, *args):
    subprocess.run([os.path.join(TOOLS, name)] + list(args), check=True,
                   stdout=subprocess.DEVNULL)


class Captured:
    """Everything printed on standard output, by Python and by the engine's C stdio."""

    def __enter__(self):
        sys.stdout.flush()
        LIBC.fflush(None)
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        LIBC.fflush(None)
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode("utf-8", "replace")
        self._file.close()


class Sink:
    """A callable that keeps what it receives; weakly referable, unlike a list's append."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


def open_engine(asr, sound="digits", **kw):
    with Captured():
        return asr.open(path(sound + ".wav"), path("am"), 2, **kw)


def run_all(asr, blocks=100):
    with Captured():
        return asr.run(blocks)


class EngineTest(unittest.TestCase):
    """Every test starts and ends with the engine closed."""

    def tearDown(self):
        with Captured():
            Asr().exit()


class ModuleTest(EngineTest):
    def test_contents_are_the_class_alone(self):
        self.assertEqual([n for n in dir(_tovik_speech) if not n.startswith("__")], ["Asr"])
        self.assertIsNone(_tovik_speech.__doc__)

    def test_signatures_show_names_types_and_defaults(self):
        doc = {name: getattr(Asr, name).__doc__.strip() for name in ("open", "set_lvcsr",
                                                                    "set_kws", "set_dig")}
        self.assertIn("device_name: str, model_name: str, device_type: int = 1, "
                      "model_in_len: int = 192, strip_l: int = 6, strip_r: int = 6, "
                      "phone_type: int = 2, agc: int = 1) -> bool", doc["open"])
        self.assertIn("beam: float = 8.0, bg_prob: float = 10.0, scale: float = 0.5, "
                      "is_mmap: bool = 0, cb: function) -> None", doc["set_lvcsr"])
        self.assertIn("keywords: list = [], similars: list = [], cb: function, "
                      "auto_similar: int = True) -> None", doc["set_kws"])
        self.assertIn("(self: _tovik_speech.Asr, blank_ms: int = 0, cb: function)",
                      doc["set_dig"])

    def test_import_is_refused_by_other_versions(self):
        here = "%d.%d" % sys.version_info[:2]
        builds = dict(m.split("=", 1) for m in os.environ.get("TOVIK_PY_MODULES", "").split(",")
                      if m)
        self.assertEqual(os.path.realpath(builds[here]),
                         os.path.realpath(_tovik_speech.__file__))
        others = {v: f for v, f in builds.items() if v != here}
        if not others:
            self.skipTest("the module is built for Python %s only" % here)
        for version, module in others.items():
            with self.subTest(compiled_for=version):
                folder = tempfile.mkdtemp(dir=D)
                # A plain name, so that this interpreter finds the other build.
                shutil.copy(module, os.path.join(folder, "_tovik_speech.so"))
                code = textwrap.dedent("""
                    import sys
                    try:
                        import _tovik_speech
                    except ImportError as e:
                        print(e)
                    else:
                        print("imported")
                    """)
                out = child(code, pythonpath=folder).stdout
                if as_tuple(version) > sys.version_info[:2]:
                    # Built against a newer interface: the loader refuses it first.
                    self.assertNotEqual(out, "imported\n")
                    continue
                self.assertEqual(
                    out.strip(),
                    "Python version mismatch: module was compiled for Python %s, but the "
                    "interpreter version is incompatible: %s." % (version, sys.version))

    def test_other_interpreters_of_this_version_import_it(self):
        others = [p for p in os.environ.get("TOVIK_OTHER_PYTHONS", "").split(",") if p]
        if not others:
            self.skipTest("no other interpreter of this version")
        for python in others:
            with self.subTest(python=python):
                out = child("import _tovik_speech; print(_tovik_speech.Asr().run())",
                            python=python).stdout
                self.assertEqual(out, "False\n")


class OpenTest(EngineTest):
    def test_objects_share_one_engine(self):
        a, b = Asr(), Asr()
        self.assertTrue(open_engine(a))
        with Captured():
            self.assertTrue(b.run())
        with Captured() as out:
            self.assertTrue(b.open("no such file", "no such model", 0))
        self.assertEqual(out.text, "")

    def test_object_dropped_after_open_closes_the_engine(self):
        self.assertTrue(open_engine(Asr()))
        with Captured() as out:
            self.assertFalse(Asr().run())
        self.assertEqual(out.text, "")

    def test_dropping_the_last_reference_closes_for_every_object(self):
        a, b = Asr(), Asr()
        self.assertTrue(open_engine(a))
        del a
        gc.collect()
        with Captured() as out:
            self.assertFalse(b.run())
        self.assertEqual(out.text, "")

    def test_exit_then_open_needs_the_decoders_again(self):
        asr = Asr()
        texts = []
        self.assertTrue(open_engine(asr))
        with Captured():
            asr.set_dig(1, texts.append)
        asr.exit()
        self.assertTrue(open_engine(asr))
        run_all(asr)
        self.assertEqual(texts, [])

    def test_bad_model_then_good_model(self):
        asr = Asr()
        with Captured() as out:
            self.assertFalse(asr.open(path("digits.wav"), path("no_model"), 2))
        self.assertIn("am_init error!\n", out.text)
        self.assertTrue(open_engine(asr))

    def test_device_types_refused(self):
        # 5 would hand the engine a Python text as a source record: refused before it.
        for device_type in (5, 3, -1):
            with self.subTest(device_type=device_type), Captured() as out:
                self.assertFalse(Asr().open(path("digits.wav"), path("am"), device_type))
            self.assertIn("error device type %d\n" % device_type, out.text)

    def test_int32_arguments(self):
        asr = Asr()
        for bad in (2.0, 2 ** 31, "2", None):
            with self.subTest(device_type=bad), self.assertRaises(TypeError):
                asr.open(path("digits.wav"), path("am"), bad)
        # True is the int 1: the capture device, which has no device of that name.
        with Captured() as out:
            self.assertFalse(asr.open(path("digits.wav"), path("am"), True))
        self.assertIn("mic open %s failed" % path("digits.wav"), out.text)

    def test_texts(self):
        asr = Asr()
        for bad in (None, 1):
            with self.subTest(model_name=bad), self.assertRaises(TypeError):
                asr.open(path("digits.wav"), bad, 2)
        with Captured():
            self.assertTrue(asr.open(os.fsencode(path("digits.wav")), os.fsencode(path("am")),
                                     device_type=2, model_in_len=192, strip_l=6, strip_r=6,
                                     phone_type=2, agc=0))


class RunTest(EngineTest):
    def test_run_before_open(self):
        with Captured() as out:
            self.assertFalse(Asr().run())
            self.assertFalse(Asr().run(5))
        self.assertEqual(out.text, "")

    def test_run_zero_blocks(self):
        asr = Asr()
        open_engine(asr)
        for frame in (0, -5):
            with self.subTest(frame=frame), Captured() as out:
                self.assertFalse(asr.run(frame))
            self.assertEqual(out.text, "run out\n")

    def test_end_of_file(self):
        asr = Asr()
        open_engine(asr, "short")
        with Captured() as out:
            self.assertTrue(asr.run(10))  # two blocks, the second padded with zeros
            self.assertFalse(asr.run(10))
        self.assertTrue(out.text.endswith("read device error or runout!\nrun out\n"), out.text)
        asr.clear()  # back to the start of the file
        with Captured():
            self.assertTrue(asr.run())

    def test_exit_and_clear_before_open(self):
        asr = Asr()
        with Captured() as out:
            asr.clear()
            asr.exit()
            asr.exit()
            open_engine(asr)
            asr.exit()
            asr.exit()
            asr.clear()
            self.assertFalse(asr.run())
        self.assertNotIn("run out", out.text)


class DigitTest(EngineTest):
    def setUp(self):
        self.asr = Asr()
        self.assertTrue(open_engine(self.asr))

    def test_every_positive_blank_time_is_640_ms(self):
        for blank_ms in (1, 1000):
            with self.subTest(blank_ms=blank_ms):
                texts = []
                with Captured() as out:
                    self.asr.set_dig(blank_ms, texts.append)
                self.assertIn("decoder_dig_init get arg0 640\n", out.text)
                self.asr.clear()
                run_all(self.asr)
                # Blank runs of 300 ms join digits, 850 ms separate them.
                self.assertIn("_12_3", texts)
                self.assertTrue(all(isinstance(t, str) for t in texts))

    def test_removal_keeps_the_stored_callable(self):
        kept = Sink()
        kept_ref = weakref.ref(kept)
        with Captured():
            self.asr.set_dig(1, kept)
        del kept
        for args in ((0,), (-5,), ()):
            with self.subTest(args=args):
                other = Sink()
                other_ref = weakref.ref(other)
                self.asr.set_dig(*args, cb=other)
                del other
                gc.collect()
                self.assertIsNone(other_ref())  # not stored
        gc.collect()
        self.assertIsNotNone(kept_ref())  # still stored
        run_all(self.asr, 2)
        self.assertEqual(kept_ref().calls, [])  # but the decoder is gone
        with Captured():
            self.asr.exit()
        gc.collect()
        self.assertIsNone(kept_ref())  # exit drops it

    def test_decoders_are_not_set_before_open(self):
        with Captured():
            self.asr.exit()
        for name, call in (("set_dig", lambda a, f: a.set_dig(1, f)),
                           ("set_kws", lambda a, f: a.set_kws([["ni3 hao3", 0.5]], [], f)),
                           ("set_lvcsr", lambda a, f: a.set_lvcsr("g.sfst", cb=f))):
            with self.subTest(method=name):
                sink = Sink()
                sink_ref = weakref.ref(sink)
                with Captured() as out:
                    self.assertIsNone(call(self.asr, sink))
                self.assertEqual(out.text, "")
                del sink
                gc.collect()
                self.assertIsNone(sink_ref())

    def test_cb_has_no_default(self):
        with self.assertRaises(TypeError):
            self.asr.set_dig(print)
        with self.assertRaises(TypeError):
            self.asr.set_dig(1)
        with self.assertRaises(TypeError):
            self.asr.set_dig(1, None)

    def test_raising_callable_is_called_again(self):
        calls = []

        def cb(text):
            calls.append(text)
            raise (KeyboardInterrupt if len(calls) % 2 else ValueError)("from the callback")

        with Captured():
            self.asr.set_dig(1, cb)
        with Captured():
            self.assertTrue(self.asr.run())
            self.assertTrue(self.asr.run())
        self.assertEqual(len(calls), 2)

    def test_readme_wrapper_shows_what_a_callback_raises(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)
        wrapper = [b for b in blocks if "traceback.print_exc()" in b]
        self.assertEqual(len(wrapper), 1, "one README block with the callback wrapper")
        names = {}
        exec(wrapper[0], names)
        with Captured():
            self.asr.set_dig(1, names["on_digits"])
        errors = io.StringIO()
        with Captured(), contextlib.redirect_stderr(errors):
            self.assertTrue(self.asr.run(2))
        # The digit text starts with "_" for the silence before "1", which int() refuses.
        self.assertEqual(errors.getvalue().count("Traceback (most recent call last):"), 2)
        self.assertIn("ValueError: invalid literal for int()", errors.getvalue())
        self.assertIn(", in on_digits\n", errors.getvalue())


class KeywordTest(EngineTest):
    def open(self, sound):
        self.asr = Asr()
        self.assertTrue(open_engine(self.asr, sound))
        self.scores = []

    def set_kws(self, *args, **kw):
        with Captured() as out:
            self.asr.set_kws(*args, cb=self.scores.append, **kw)
        return out.text

    def detections(self, i):
        return [b for b, s in enumerate(self.scores) if s[i] >= 0.5]

    def test_spoken_once_reported_once_then_negated(self):
        self.open("nihao")
        out = self.set_kws([["ni3 hao3", 0.5], ("xiao3 hao3", 0.5), ["hao3 ni3", 0.5, "more"]])
        self.assertIn("decoder_kws_init get 3 kws\n", out)
        run_all(self.asr)
        self.assertGreater(len(self.scores), 4)
        for s in self.scores:
            self.assertEqual(len(s), 3)
            self.assertTrue(all(isinstance(x, float) for x in s))
        hit = self.detections(0)
        self.assertEqual(len(hit), 1)
        self.assertLessEqual(self.scores[hit[0] + 1][0], -0.5)
        self.assertEqual(self.detections(1) + self.detections(2), [])

    def test_similar_rows(self):
        # Rows as lists or tuples; a row of eleven similar syllables is refused by the engine
        # without an error, and the rows after it still count.
        self.open("nixiao")
        eleven = ["hao3"] + ["ba%d" % t for t in (1, 2, 3, 4)] + ["ma1", "ma2", "ma3", "ma4",
                                                                   "na1", "na2", "na3"]
        for similars, heard in (([], False), ([eleven], False),
                                ([eleven, ("hao3", "xiao3")], True),
                                ([["hao3", "li3", "xiao3"]], True)):
            with self.subTest(similars=similars):
                self.asr.clear()
                self.scores.clear()
                self.set_kws([["ni3 hao3", 0.5]], similars)
                run_all(self.asr)
                self.assertEqual(len(self.detections(0)), int(heard))

    def test_removal(self):
        self.open("nihao")
        self.set_kws([["ni3 hao3", 0.5]])
        self.set_kws([], [["not", "read"], 5])  # removes; similars are not looked at
        self.set_kws()
        run_all(self.asr)
        self.assertEqual(self.scores, [])

    def test_refused_by_the_engine_stores_nothing(self):
        self.open("nihao")
        kept = []
        with Captured():
            self.asr.set_kws([["ni3 hao3", 0.5]], [], kept.append)
        out = self.set_kws([["ni3 hao3", 0.5]] * 101)
        self.assertIn("cnt exceed ASR_KW_MAX!", out)
        out = self.set_kws([["ni3 nosuch", 0.5]])
        self.assertIn("parse kws ni3 nosuch error!", out)
        self.asr.set_kws([["ni3 hao3", 0.5]], [], kept.append, False)
        run_all(self.asr)
        self.assertEqual(self.scores, [])
        self.assertTrue(kept)

    def test_bad_items(self):
        self.open("nihao")
        cases = [
            (([["ni3 hao3"]], []), IndexError),
            (([["ni3 hao3", "high"]], []), RuntimeError),
            (([[None, 0.5]], []), RuntimeError),
            (([5], []), TypeError),
            ((["ni3 hao3"], []), RuntimeError),  # read as its characters: "i" is no float
            (((("ni3 hao3", 0.5),), []), TypeError),  # a tuple for the list
            (([["ni3 hao3", 0.5]], ()), TypeError),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                with Captured() as out, self.assertRaises(error) as caught:
                    self.asr.set_kws(*args, cb=self.scores.append)
                if error is RuntimeError:
                    self.assertEqual(str(caught.exception), CAST_ERROR)
                self.assertNotIn("decoder_kws_init", out.text)  # before the engine

    def test_bad_row_after_the_keywords_went_live(self):
        self.open("nihao")
        before = Sink()
        self.set_kws([["xiao3 hao3", 0.5]])
        with Captured():
            self.asr.set_kws([["xiao3 hao3", 0.5]], [], before)
        for bad_row, error in (([], IndexError), (5, TypeError), (["hao3", 7], RuntimeError),
                               ([None, "li3"], RuntimeError)):
            with self.subTest(row=bad_row):
                before.calls.clear()
                with Captured() as out, self.assertRaises(error) as caught:
                    self.asr.set_kws([["ni3 hao3", 1], ["ni3", 1]], [("ni3", "li3"), bad_row],
                                     self.scores.append)
                if error is RuntimeError:
                    self.assertEqual(str(caught.exception), CAST_ERROR)
                self.assertIn("decoder_kws_init get 2 kws", out.text)
                self.asr.clear()
                run_all(self.asr)
                # The new keywords are live, reported to the callable stored before.
                self.assertEqual(self.scores, [])
                self.assertTrue(before.calls)
                self.assertTrue(all(len(s) == 2 for (s,) in before.calls))


class LvcsrTest(EngineTest):
    def setUp(self):
        self.asr = Asr()
        self.assertTrue(open_engine(self.asr, "sentence"))
        self.texts = []

    def set_lvcsr(self, words="words.txt", cb=None, graph="g.sfst", **kw):
        with Captured() as out:
            self.assertIsNone(self.asr.set_lvcsr(path(graph), path("g.sym"), path("phones.txt"),
                                                 path(words), cb=cb or self.on_texts, **kw))
        return out.text

    def on_texts(self, words, pinyin):
        self.texts.append((words, pinyin))

    def test_sentence_committed(self):
        self.set_lvcsr()
        run_all(self.asr)
        self.assertTrue(all(isinstance(w, str) and isinstance(p, str) for w, p in self.texts))
        words, pinyin = self.texts[-1]
        self.assertEqual(words, "今天 天气.")
        self.assertRegex(pinyin, r"^(jin1 )+(tian1 )+(qi4 )*qi4\.$")

    def test_arguments_reach_the_decoder(self):
        files = ", ".join(path(f) for f in ("g.sfst", "g.sym", "phones.txt", "words.txt"))
        for kw, shown in (({}, "8.000, 10.000, 0.500, 0"),
                          ({"is_mmap": 1}, "8.000, 10.000, 0.500, 1"),
                          ({"is_mmap": None, "beam": 3, "bg_prob": 2.5, "scale": 1},
                           "3.000, 2.500, 1.000, 0")):
            with self.subTest(**kw):
                out = self.set_lvcsr(**kw)
                self.assertIn("decoder_wfst_init get args: %s, %s\n" % (files, shown), out)
        with self.assertRaises(TypeError):
            self.asr.set_lvcsr(path("g.sfst"), None, cb=print)

    def test_removal_and_failed_start_keep_the_callable(self):
        kept = Sink()
        kept_ref = weakref.ref(kept)
        self.set_lvcsr(cb=kept)
        del kept
        for call in (lambda f: self.asr.set_lvcsr(cb=f),
                     lambda f: self.set_lvcsr(cb=f, graph="missing.sfst")):
            other = Sink()
            other_ref = weakref.ref(other)
            with Captured():
                call(other)
            del other
            gc.collect()
            self.assertIsNone(other_ref())  # not stored
            self.assertIsNotNone(kept_ref())  # still stored, and called no more
            run_all(self.asr)
            self.assertEqual(kept_ref().calls, [])
            self.asr.clear()

    def test_speech_outside_a_grammar_does_not_silence_it(self):
        with Captured():
            self.asr.exit()
        self.assertTrue(open_engine(self.asr, "grammar"))
        with Captured() as out:
            self.asr.set_lvcsr(path("grammar.sfst"), path("grammar.sym"),
                               path("grammar_phones.txt"), path("grammar_words.txt"),
                               cb=self.on_texts)
            self.assertTrue(self.asr.run(100))
        self.assertIn("cur frame no decoder result\nno token survived, search restarted\n",
                      out.text)
        # The sentence before the search died is committed at the pause, the one after it read.
        words, pinyin = self.texts[-1]
        self.assertEqual(words, "一 二,一 二.")
        self.assertRegex(pinyin, r"^(yi1 )+(er4 )*er4( san1)?,(yi1 )+(er4 )*er4\.$")

    def test_text_not_utf8_skips_that_block(self):
        self.set_lvcsr()
        run_all(self.asr)
        good = self.texts
        self.asr.clear()
        self.texts = []
        self.set_lvcsr(words="badwords.txt")
        run_all(self.asr)
        # Blocks up to 今天 come through; from the first with 天气 on, none does.
        self.assertEqual(self.texts, [t for t in good if "天气" not in t[0]])
        self.assertLess(len(self.texts), len(good))
        self.assertTrue(self.texts)


class ReentryTest(EngineTest):
    CALLS = {
        "open": lambda a: a.open(path("digits.wav"), path("am"), 2),
        "run": lambda a: a.run(),
        "clear": lambda a: a.clear(),
        "exit": lambda a: a.exit(),
        "set_dig": lambda a: a.set_dig(0, cb=print),
        "set_kws": lambda a: a.set_kws([], [], print),
        "set_lvcsr": lambda a: a.set_lvcsr(cb=print),
    }

    def run_with(self, callback):
        asr = Asr()
        self.assertTrue(open_engine(asr))
        texts = []

        def cb(text):
            texts.append(text)
            callback()

        with Captured():
            asr.set_dig(1, cb)
        self.assertEqual(run_all(asr, 3), True)
        self.assertEqual(len(texts), 3)  # the engine went on, block after block
        with Captured():
            self.assertTrue(asr.run())  # and is still open
        return texts

    def test_calls_from_a_callback_are_refused(self):
        errors = {}

        def callback():
            for name, call in self.CALLS.items():
                try:
                    call(Asr())
                except RuntimeError as e:
                    errors[name] = str(e)
            raise RuntimeError("discarded as well")

        self.run_with(callback)
        self.assertEqual(set(errors), set(self.CALLS))
        for name, text in errors.items():
            self.assertEqual(text, "Asr.%s() cannot be called while run() is in progress"
                             % name)

    def test_calls_from_another_thread_while_a_callback_runs(self):
        errors = []

        def other():
            try:
                Asr().clear()
            except RuntimeError as e:
                errors.append(str(e))

        def callback():
            t = threading.Thread(target=other)
            t.start()
            t.join()

        calls = len(self.run_with(callback))
        self.assertEqual(errors, ["Asr.clear() cannot be called while run() is in progress"]
                         * calls)


def as_tuple(version):
    return tuple(int(x) for x in version.split("."))


def child(code, python=None, pythonpath=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = pythonpath or os.path.dirname(os.path.abspath(_tovik_speech.__file__))
    return subprocess.run([python or sys.executable, "-c", textwrap.dedent(code)], cwd=D,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


class EndWithoutExitTest(unittest.TestCase):
    """Programs that end without exit(), their callables still stored: the module drops them
    and closes the engine while the interpreter lives."""

    SETUP = """
        import atexit, sys, threading, time
        def after_the_module():
            # Registered before the import, so it runs after the module's own hook.
            try:
                print("open after exit:", _tovik_speech.Asr().run())
            except RuntimeError:  # a daemon thread was inside run()
                print("open after exit: False")
        atexit.register(after_the_module)
        import _tovik_speech
        def start(asr):
            asr.open("digits.wav", "am", 2)
            asr.set_dig(1, lambda t: time.sleep(0.001))
            asr.set_kws([["ni3 hao3", 0.5]], [], lambda s: None)
            asr.run(2)
        """
    CASES = {
        "module global": "asr = _tovik_speech.Asr(); start(asr)",
        # Kept alive past the interpreter's clean-up of modules.
        "held by sys.modules": """
            holder = type(sys)("holder"); holder.asr = _tovik_speech.Asr()
            sys.modules["holder"] = holder; start(holder.asr)""",
        "daemon thread": """
            def loop():
                asr = _tovik_speech.Asr(); start(asr)
                while True:
                    asr.run(1); asr.clear()
            threading.Thread(target=loop, daemon=True).start(); time.sleep(0.2)""",
    }

    def test_exit_status_zero(self):
        for name, body in self.CASES.items():
            with self.subTest(case=name):
                r = child(textwrap.dedent(self.SETUP) + textwrap.dedent(body))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Fatal Python error", r.stderr)
                self.assertIn("open after exit: False\n", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
