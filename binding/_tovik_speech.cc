// The Python module _tovik_speech: class "Asr" over the engine's function API.
//
// All state is static (the engine itself is a set of file-scope singletons), so every Asr
// object drives the same engine and the same three stored Python callables. Everything runs on
// the calling Python thread with the interpreter lock held; decoder results reach Python
// through the bridges, which the engine calls in the middle of a block during run().
#include <pybind11/pybind11.h>

#include <stdio.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr_lib/ts_asr.h"

namespace py = pybind11;

namespace {

// A stored Python callable, holding one reference. The three of them are static objects, and
// C++ destroys those after the interpreter has finalised: a reference still held then (the
// at-exit hook empties them first; something may store one later) is left alone, because
// dropping it would run the interpreter's deallocators on freed state.
class py_callable {
public:
    py_callable() = default;
    py_callable(const py_callable &) = delete;
    py_callable &operator=(const py_callable &) = delete;
    ~py_callable()
    {
        if (!Py_IsInitialized())
            obj_.release();
    }

    // The new reference is in place before the old one is dropped, so a destructor that the
    // drop runs sees the new callable.
    void store(py::object f) { obj_ = std::move(f); }
    void reset() { obj_ = py::object(); }
    PyObject *get() const { return obj_.ptr(); }

private:
    py::object obj_;
};

// Turns a keyword item or a row of similar syllables into a list: a list is used as it is,
// any other iterable is copied into one (TypeError when it is not iterable).
py::list as_list(py::handle item)
{
    if (py::isinstance<py::list>(item))
        return py::reinterpret_borrow<py::list>(item);
    return py::list(py::reinterpret_borrow<py::object>(item));
}

// Element i of a keyword item or a row of similar syllables as T: IndexError when there is
// none. pybind11 words a failed conversion after its build options; Python sees one text.
template <typename T> T element(const py::list &l, size_t i)
{
    py::object o = l[i];
    try {
        return o.cast<T>();
    } catch (const py::cast_error &) {
        throw py::cast_error(
            "Unable to cast Python instance to C++ type (compile in debug mode for details)");
    }
}

} // namespace

class tovik_asr {
public:
    tovik_asr() = default;
    ~tovik_asr()
    {
        // A destructor cannot refuse: an object dropped inside a callback leaves the engine
        // open for the block that is running.
        if (!running)
            close();
    }

    bool open(const std::string &device_name, const std::string &model_name,
              int32_t device_type, int32_t model_in_len, int32_t strip_l, int32_t strip_r,
              int32_t phone_type, int32_t agc)
    {
        refuse_during_run("open");
        if (init)
            return true;
        // Type 5 hands the engine a source record in place of the name; no Python text is one.
        if (device_type == ASR_DEV_CUSTOM) {
            printf("error device type %d\n", device_type);
            return false;
        }
        asr_args_t args = {model_name.c_str(), model_in_len, strip_l, strip_r, phone_type, agc};
        if (ts_asr_init(device_type, device_name.c_str(), &args, 0) == 0 &&
            ts_asr_decoder_cfg(DECODER_TYPE_RAW, asr_rawcb, nullptr, 0) == 0)
            init = true;
        return init;
    }

    bool run(int32_t frame)
    {
        refuse_during_run("run");
        if (!init)
            return false;
        int32_t blocks;
        {
            run_scope scope;
            blocks = ts_asr_run(frame);
        }
        if (blocks > 0)
            return true;
        puts("run out");
        return false;
    }

    void set_dig(int32_t blank_ms, py::function cb)
    {
        refuse_during_run("set_dig");
        // Without an open engine there is no block geometry to size a decoder from.
        if (!init)
            return;
        if (blank_ms < 1) {
            ts_asr_decoder_cfg(DECODER_TYPE_DIG, nullptr, nullptr, 0);
            return;
        }
        // Python gets one blank time: 640 ms, ten output frames.
        decoder_dig_args_t args = {640};
        if (ts_asr_decoder_cfg(DECODER_TYPE_DIG, _asr_digit_cb, &args, 1) == 0)
            py_asr_digit_cb.store(std::move(cb));
    }

    void set_lvcsr(const std::string &sfst_name, const std::string &sym_name,
                   const std::string &phones_txt, const std::string &words_txt, float beam,
                   float bg_prob, float scale, bool is_mmap, py::function cb)
    {
        refuse_during_run("set_lvcsr");
        if (!init)
            return;
        if (sfst_name.empty()) {
            ts_asr_decoder_cfg(DECODER_TYPE_WFST, nullptr, nullptr, 0);
            return;
        }
        decoder_wfst_args_t args = {sfst_name.c_str(), sym_name.c_str(), phones_txt.c_str(),
                                    words_txt.c_str(), beam, bg_prob, scale,
                                    is_mmap ? 1u : 0u};
        if (ts_asr_decoder_cfg(DECODER_TYPE_WFST, _asr_lvcsr_cb, &args, 8) == 0)
            py_asr_lvcsr_cb.store(std::move(cb));
    }

    void set_kws(const py::list &keywords, const py::list &similars, py::function cb,
                 int32_t auto_similar)
    {
        refuse_during_run("set_kws");
        if (!init)
            return;
        const size_t n = keywords.size();
        if (n < 1) {
            ts_asr_decoder_cfg(DECODER_TYPE_KWS, nullptr, nullptr, 0);
            return;
        }
        // Every item is read before the engine is called: a bad one changes nothing.
        std::vector<std::string> texts;
        std::vector<float> gates;
        texts.reserve(n);
        gates.reserve(n);
        for (size_t i = 0; i < n; i++) {
            py::list item = as_list(py::object(keywords[i]));
            texts.push_back(element<std::string>(item, 0));
            gates.push_back(element<float>(item, 1));
        }
        std::vector<const char *> kw_pny;
        kw_pny.reserve(n);
        for (const std::string &t : texts)
            kw_pny.push_back(t.c_str());
        decoder_kws_args_t args = {kw_pny.data(), gates.data(), (int32_t)n, auto_similar};
        if (ts_asr_decoder_cfg(DECODER_TYPE_KWS, _asr_kws_cb, &args, 4) != 0)
            return;

        // A bad row raises here, after the keywords went live: the rows before it stay
        // registered and the callable stored before stays.
        for (size_t r = 0; r < similars.size(); r++)
            reg_similar_row(as_list(py::object(similars[r])));
        py_asr_kws_cb.store(std::move(cb));
    }

    void exit()
    {
        refuse_during_run("exit");
        close();
    }

    void clear()
    {
        refuse_during_run("clear");
        if (init)
            ts_asr_clear();
    }

    // Registered with the interpreter's atexit: callables still stored must be dropped while
    // the interpreter lives, and an engine still open is closed, for programs that end
    // without exit() or leave their Asr object to a daemon thread or a module global.
    static void at_exit()
    {
        py_asr_digit_cb.reset();
        py_asr_kws_cb.reset();
        py_asr_lvcsr_cb.reset();
        // A daemon thread may be inside run() (in a callback); its block keeps the engine.
        if (!running)
            close();
    }

private:
    // Marks run() as in progress for its lifetime, however it ends.
    struct run_scope {
        run_scope() { running = true; }
        ~run_scope() { running = false; }
        run_scope(const run_scope &) = delete;
        run_scope &operator=(const run_scope &) = delete;
    };

    static void refuse_during_run(const char *method)
    {
        // The engine is not re-entrant: a callback, or another thread while a callback runs
        // Python code, must not change it under the running block.
        if (running)
            throw std::runtime_error(std::string("Asr.") + method +
                                     "() cannot be called while run() is in progress");
    }

    static void close()
    {
        if (!init)
            return;
        init = false;
        py_asr_digit_cb.reset();
        py_asr_kws_cb.reset();
        py_asr_lvcsr_cb.reset();
        ts_asr_deinit();
    }

    // Similar syllables of one row [syllable, similar, ...]: at most ten are read, but the
    // count handed on is the row's, so the engine refuses a longer row as a whole.
    static void reg_similar_row(const py::list &row)
    {
        const size_t k = row.size();
        const size_t shown = k > 1 ? std::min<size_t>(k - 1, 10) : 0;
        std::vector<std::string> similar;
        similar.reserve(shown);
        for (size_t j = 1; j <= shown; j++)
            similar.push_back(element<std::string>(row, j));
        const std::string pny = element<std::string>(row, 0); // an empty row: IndexError
        std::vector<const char *> ptrs(k - 1, nullptr);
        for (size_t j = 0; j < shown; j++)
            ptrs[j] = similar[j].c_str();
        const size_t count = std::min<size_t>(k - 1, std::numeric_limits<int32_t>::max());
        ts_asr_kws_reg_similar(pny.c_str(), ptrs.data(), (int32_t)count);
    }

    // The bridges. They speak the interpreter's C API directly, with no C++ object that owns a
    // reference and no exception: nothing may unwind through the engine, and when the
    // interpreter ends a daemon thread inside a callback (by unwinding it) no destructor may
    // drop a reference without the interpreter lock.
    //
    // Calls the stored callable with the argument tuple that make_args builds (null with a
    // Python error set when it cannot). A Python error of the call (the callable raised, a
    // text is not UTF-8, memory ran out) is dropped, and with it this block's result.
    template <typename MakeArgs>
    static void call_stored(const py_callable &slot, MakeArgs make_args)
    {
        PyObject *fn = slot.get();
        if (!fn || !PyCallable_Check(fn))
            return;
        Py_INCREF(fn); // the callable stays alive for its own call, whoever drops the slot's
        PyObject *args = make_args();
        if (args) {
            PyObject *result = PyObject_CallObject(fn, args);
            Py_XDECREF(result);
            Py_DECREF(args);
        }
        Py_DECREF(fn);
        PyErr_Clear();
    }

    static int32_t asr_rawcb(void *, int32_t) { return 0; }

    static int32_t _asr_digit_cb(void *data, int32_t)
    {
        const char *text = static_cast<const char *>(data);
        call_stored(py_asr_digit_cb, [text]() -> PyObject * {
            PyObject *s = PyUnicode_FromString(text);
            PyObject *args = s ? PyTuple_Pack(1, s) : nullptr;
            Py_XDECREF(s);
            return args;
        });
        return 0;
    }

    static int32_t _asr_kws_cb(void *data, int32_t len)
    {
        const float *scores = static_cast<const float *>(data);
        call_stored(py_asr_kws_cb, [scores, len]() -> PyObject * {
            PyObject *list = PyList_New(len > 0 ? len : 0);
            if (!list)
                return nullptr;
            for (int32_t i = 0; i < len; i++) {
                PyObject *f = PyFloat_FromDouble((double)scores[i]);
                if (!f) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SET_ITEM(list, i, f);
            }
            PyObject *args = PyTuple_Pack(1, list);
            Py_DECREF(list);
            return args;
        });
        return 0;
    }

    static int32_t _asr_lvcsr_cb(void *data, int32_t)
    {
        const char *const *texts = static_cast<const char *const *>(data);
        call_stored(py_asr_lvcsr_cb, [texts]() -> PyObject * {
            PyObject *words = PyUnicode_FromString(texts[0]);
            PyObject *pinyin = words ? PyUnicode_FromString(texts[1]) : nullptr;
            PyObject *args = pinyin ? PyTuple_Pack(2, words, pinyin) : nullptr;
            Py_XDECREF(words);
            Py_XDECREF(pinyin);
            return args;
        });
        return 0;
    }

    static bool init;    // the engine is open through this module
    static bool running; // run() is in progress (a bridge may be calling Python)
    static py_callable py_asr_digit_cb;
    static py_callable py_asr_kws_cb;
    static py_callable py_asr_lvcsr_cb;
};

bool tovik_asr::init = false;
bool tovik_asr::running = false;
py_callable tovik_asr::py_asr_digit_cb;
py_callable tovik_asr::py_asr_kws_cb;
py_callable tovik_asr::py_asr_lvcsr_cb;

// pybind11's entry checks first that the interpreter is the version that the module was
// compiled for ("Python version mismatch: ..." otherwise).
PYBIND11_MODULE(_tovik_speech, m)
{
    py::class_<tovik_asr>(m, "Asr")
        .def(py::init<>())
        .def("open", &tovik_asr::open, py::arg("device_name"), py::arg("model_name"),
             py::arg("device_type") = 1, py::arg("model_in_len") = 192, py::arg("strip_l") = 6,
             py::arg("strip_r") = 6, py::arg("phone_type") = 2, py::arg("agc") = 1)
        .def("run", &tovik_asr::run, py::arg("frame") = 1)
        .def("set_dig", &tovik_asr::set_dig, py::arg("blank_ms") = 0, py::arg("cb"))
        .def("set_lvcsr", &tovik_asr::set_lvcsr, py::arg("sfst_name") = "",
             py::arg("sym_name") = "", py::arg("phones_txt") = "", py::arg("words_txt") = "",
             py::arg("beam") = 8.0, py::arg("bg_prob") = 10.0, py::arg("scale") = 0.5,
             py::arg("is_mmap") = 0, py::arg("cb"))
        .def("set_kws", &tovik_asr::set_kws, py::arg("keywords") = py::list(),
             py::arg("similars") = py::list(), py::arg("cb"), py::arg("auto_similar") = true)
        .def("exit", &tovik_asr::exit)
        .def("clear", &tovik_asr::clear);

    py::module_::import("atexit").attr("register")(py::cpp_function(&tovik_asr::at_exit));
}
