// The network runner's loader and one inference on whatever loads. The input is a .param text
// and a .bin weight file cut at the first NUL byte. Every Input layer that declares its shape
// is fed a fixed pattern of that shape, and every blob that no layer reads is extracted.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/nn/net.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    const tovik_fuzz::Cut cut = tovik_fuzz::cut_at_nul(data, size);
    tnn::Net net;
    if (net.load_param_text(reinterpret_cast<const char *>(cut.head), cut.head_size) != 0)
        return 0;
    if (net.load_model_data(cut.tail, cut.tail_size) != 0)
        return 0;

    std::vector<int> readers(net.blob_count(), 0);
    for (size_t i = 0; i < net.layer_count(); i++)
        for (int b : net.layer(i).bottoms)
            readers[b]++;
    for (size_t i = 0; i < net.layer_count(); i++) {
        const tnn::Layer &l = net.layer(i);
        if (l.type != "Input" || l.tops.empty())
            continue;
        const std::string &name = net.blob_name(l.tops[0]);
        const tnn::Net::Shape s = net.declared_shape(name);
        tnn::Mat m;
        if (s.dims == 0 || !m.create_shape(s.dims, s.w, s.h, s.d, s.c, 4))
            continue;
        float *p = m.data();
        for (size_t k = 0, n = m.total(); k < n; k++)
            p[k] = (float)((int)(k * 37 % 255) - 127) / 32.f;
        net.input(name, m);
    }
    tnn::Mat out;
    for (size_t i = 0; i < net.layer_count(); i++)
        for (int t : net.layer(i).tops)
            if (readers[t] == 0)
                net.extract(net.blob_name(t), out);
    return 0;
}

#ifdef TOVIK_FUZZ_BUILD
// The mutator: most of the time it edits the .param as a network (one parameter's value, a
// layer line dropped or repeated, two blob names swapped), so that mutated models still
// parse and reach the layers' shape logic and loops; the rest of the time, and when an edit
// would not fit, libFuzzer's own byte mutations. The weights after the NUL are kept as they
// are (the byte mutations reach them).
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using Line = std::vector<std::string>;

std::vector<Line> split_lines(const std::string &text)
{
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        Line tokens;
        size_t i = at;
        while (i < end) {
            while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
                i++;
            size_t j = i;
            while (j < end && text[j] != ' ' && text[j] != '\t' && text[j] != '\r')
                j++;
            if (j > i)
                tokens.push_back(text.substr(i, j - i));
            i = j;
        }
        lines.push_back(tokens);
        at = end + 1;
    }
    return lines;
}

bool is_int(const std::string &s)
{
    size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i >= s.size() || s.size() > 11)
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The blob names of a layer line (type, name, counts, bottoms, tops), or 0 when it is not one.
size_t blob_tokens(const Line &l, size_t *first)
{
    if (l.size() < 4 || !is_int(l[2]) || !is_int(l[3]))
        return 0;
    const long nin = std::stol(l[2]), nout = std::stol(l[3]);
    if (nin < 0 || nout < 0 || (size_t)(nin + nout) > l.size() - 4)
        return 0;
    *first = 4;
    return (size_t)(nin + nout);
}

// A new value for a parameter: a digit changed, a neighbour, or one of the values that layers
// treat specially or that stress the limits; floats stay floats.
std::string new_value(const std::string &v, std::mt19937 &rng)
{
    const bool is_float = v.find_first_of(".eE") != std::string::npos;
    switch (rng() % 6) {
    case 0: {
        std::vector<size_t> digits;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] >= '0' && v[i] <= '9')
                digits.push_back(i);
        if (digits.empty())
            break;
        std::string s = v;
        s[digits[rng() % digits.size()]] = (char)('0' + rng() % 10);
        return s;
    }
    case 1:
        if (is_float) {
            const float f = std::strtof(v.c_str(), nullptr);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", rng() % 2 ? f * 2 + 1 : f / 2 - 1);
            std::string s = buf;
            return s.find_first_of(".e") == std::string::npos ? s + ".0" : s;
        }
        if (is_int(v))
            return std::to_string(std::stoll(v) + (rng() % 2 ? 1 : -1));
        break;
    default:
        break;
    }
    static const char *const ints[] = {"0",     "1",       "-1",         "2",          "3",
                                       "-233",  "-234",    "255",        "65536",      "1000000",
                                       "16777216", "2147483647", "-2147483648"};
    static const char *const floats[] = {"0.0", "1.0", "-1.0", "0.5", "1e30", "-1e30", "1e-30"};
    return is_float ? floats[rng() % (sizeof floats / sizeof *floats)]
                    : ints[rng() % (sizeof ints / sizeof *ints)];
}

// One edit of the network; false when the text offers nothing to edit.
bool edit(std::vector<Line> &lines, std::mt19937 &rng)
{
    if (lines.size() < 3)
        return false;
    const size_t layers = lines.size() - 2;
    const size_t li = 2 + rng() % layers;
    switch (rng() % 8) {
    case 0: // drop a layer line
        lines.erase(lines.begin() + li);
        return true;
    case 1: // repeat one
        lines.insert(lines.begin() + li, lines[li]);
        return true;
    case 2:
    case 3: { // swap two blob names
        std::vector<std::pair<size_t, size_t>> at;
        for (size_t i = 2; i < lines.size(); i++) {
            size_t first = 0;
            const size_t n = blob_tokens(lines[i], &first);
            for (size_t k = 0; k < n; k++)
                at.emplace_back(i, first + k);
        }
        if (at.size() < 2)
            return false;
        const auto a = at[rng() % at.size()], b = at[rng() % at.size()];
        std::swap(lines[a.first][a.second], lines[b.first][b.second]);
        return true;
    }
    default: { // change one parameter's value (one element of an array)
        Line &l = lines[li];
        size_t first = 0;
        const size_t skip = l.size() >= 4 ? 4 + blob_tokens(l, &first) : l.size();
        std::vector<size_t> params;
        for (size_t k = skip; k < l.size(); k++)
            if (l[k].find('=') != std::string::npos)
                params.push_back(k);
        if (params.empty())
            return false;
        std::string &tok = l[params[rng() % params.size()]];
        const size_t eq = tok.find('=');
        std::string value = tok.substr(eq + 1);
        if (tok.compare(0, 4, "-233") == 0) {
            // An array: its count, then the elements; one element changes.
            std::vector<std::string> items;
            size_t at = 0;
            while (at <= value.size()) {
                const size_t comma = std::min(value.find(',', at), value.size());
                items.push_back(value.substr(at, comma - at));
                at = comma + 1;
            }
            if (items.size() < 2)
                return false;
            std::string &item = items[1 + rng() % (items.size() - 1)];
            item = new_value(item, rng);
            value.clear();
            for (size_t k = 0; k < items.size(); k++)
                value += (k ? "," : "") + items[k];
        } else {
            value = new_value(value, rng);
        }
        tok = tok.substr(0, eq + 1) + value;
        return true;
    }
    }
}

std::string join(std::vector<Line> &lines)
{
    // The counts line follows the edit: the layers below it, and the distinct blob names.
    if (lines.size() >= 2 && lines[1].size() == 2 && is_int(lines[1][0]) && is_int(lines[1][1])) {
        std::vector<std::string> blobs;
        size_t layers = 0;
        for (size_t i = 2; i < lines.size(); i++) {
            if (lines[i].empty())
                continue;
            layers++;
            size_t first = 0;
            const size_t n = blob_tokens(lines[i], &first);
            for (size_t k = 0; k < n; k++)
                blobs.push_back(lines[i][first + k]);
        }
        std::sort(blobs.begin(), blobs.end());
        blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
        lines[1] = {std::to_string(layers), std::to_string(blobs.size())};
    }
    std::string text;
    for (const Line &l : lines) {
        for (size_t k = 0; k < l.size(); k++)
            text += (k ? " " : "") + l[k];
        text += '\n';
    }
    return text;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed)
{
    std::mt19937 rng(seed);
    if (rng() % 10 < 3)
        return LLVMFuzzerMutate(data, size, max_size);
    const tovik_fuzz::Cut cut = tovik_fuzz::cut_at_nul(data, size);
    std::vector<Line> lines =
        split_lines(std::string(reinterpret_cast<const char *>(cut.head), cut.head_size));
    if (!edit(lines, rng))
        return LLVMFuzzerMutate(data, size, max_size);
    const std::string text = join(lines);
    const bool nul = cut.head_size < size;
    const size_t out = text.size() + (nul ? 1 + cut.tail_size : 0);
    if (out > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    // The weights move to follow the new text (memmove: the two may overlap).
    if (nul) {
        std::memmove(data + text.size() + 1, cut.tail, cut.tail_size);
        data[text.size()] = 0;
    }
    std::memcpy(data, text.data(), text.size());
    return out;
}
#endif
