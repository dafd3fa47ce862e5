/*
 * Parses the key=value list of one layer line into a ParamDict and serves typed reads of it.
 * read_params drives the cursor: it reads each key, maps it to an id and a style, and hands the
 * value to read_value, which splits value tokens and turns each into 32 raw bits through
 * parse_cell. The dict stores those bits with the kind they were written as. The getters
 * reinterpret the bits as whatever kind the caller asks for, and get and get_ints note the first
 * id read as an int that was written as a float.
 */
#include "platform/nn/paramdict.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/nn/paramdict_text.h"

namespace tnn {

namespace {

// memcpy copies the 32 bits unchanged, with no numeric conversion; stored values and
// reinterpreting getters both rely on this.
uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float bits_float(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_alpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// A number's kind comes from its spelling alone: any '.', 'e' or 'E' makes it a float, so "1." and
// "1e" are floats while "10" is an int.
bool looks_float(const std::string &t)
{
    return t.find_first_of(".eE") != std::string::npos;
}

// The leading integer of a token, as atoi reads it (so "2.5" is 2 and "0x10" is 0), saturated
// to int32 instead of overflowing.
bool parse_int(const std::string &t, int32_t &out)
{
    const char *s = t.c_str();
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-')
        i++;
    // Without this check a token with no leading digit would come back from strtoll as a valid 0.
    if (!is_digit(s[i]))
        return false;
    errno = 0;
    // strtoll stops at the first non-digit, so "12abc" reads 12; values beyond int32 clamp, e.g.
    // 3000000000 becomes 2147483647.
    long long v = std::strtoll(s, nullptr, 10);
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    out = (int32_t)v;
    return true;
}

bool parse_float(const std::string &t, float &out)
{
    const char *s = t.c_str();
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-')
        i++;
    // A leading '.' is accepted only when a digit follows, so ".5" parses but ".", "inf" and "nan"
    // do not.
    if (!is_digit(s[i]) && !(s[i] == '.' && is_digit(s[i + 1])))
        return false;
    char *endp = nullptr;
    out = std::strtof(s, &endp);
    // strtof also stops at the first character it cannot use, so "1.5x" reads 1.5.
    return endp != s;
}

bool parse_cell(const std::string &t, bool as_float, uint32_t &bits)
{
    if (as_float) {
        float f;
        if (!parse_float(t, f)) {
            // An int written in a float array still reads as a number ("3" is 3.0).
            int32_t i;
            if (!parse_int(t, i))
                return false;
            f = (float)i;
        }
        bits = float_bits(f);
        return true;
    }
    int32_t i;
    if (!parse_int(t, i))
        return false;
    bits = (uint32_t)i;
    return true;
}

} // namespace

int ParamDict::get(int id, int def) const
{
    if (!has(id))
        return def;
    const Value &v = v_[id];
    // A float value read as an int hands over its raw bits (1.0f gives 1065353216), and the id is
    // recorded for misread_int.
    if (v.kind == kFloat)
        note_misread(id);
    if (v.kind == kInt || v.kind == kFloat)
        return (int)v.bits;
    // Arrays and strings read as a scalar give 0, not def.
    return 0;
}

float ParamDict::get(int id, float def) const
{
    if (!has(id))
        return def;
    const Value &v = v_[id];
    // An int value comes back as its bits reinterpreted as a float, not as the converted number.
    if (v.kind == kInt || v.kind == kFloat)
        return bits_float(v.bits);
    return 0.f;
}

std::vector<int> ParamDict::get_ints(int id) const
{
    std::vector<int> out;
    if (!has(id) || (v_[id].kind != kIntArray && v_[id].kind != kFloatArray))
        return out;
    // Old-style arrays flag each element; any float element marks the id, though every cell is
    // still returned as its bits.
    for (uint8_t f : v_[id].cell_is_float)
        if (f)
            note_misread(id);
    for (uint32_t b : v_[id].cells)
        out.push_back((int)b);
    return out;
}

std::vector<float> ParamDict::get_floats(int id) const
{
    std::vector<float> out;
    if (!has(id) || (v_[id].kind != kIntArray && v_[id].kind != kFloatArray))
        return out;
    // Nothing is recorded here: int cells come back as their bits reinterpreted.
    for (uint32_t b : v_[id].cells)
        out.push_back(bits_float(b));
    return out;
}

std::string ParamDict::get_string(int id, const std::string &def) const
{
    if (!has(id) || v_[id].kind != kString)
        return def;
    return v_[id].str;
}

bool TextCursor::skip_space()
{
    while (p_ < end_ && is_blank(*p_)) {
        // Only LF advances the count, so CRLF text counts one line per break.
        if (*p_ == '\n')
            line_++;
        p_++;
    }
    return p_ < end_;
}

bool TextCursor::token(std::string &out)
{
    if (!skip_space())
        return false;
    const char *b = p_;
    while (p_ < end_ && !is_blank(*p_))
        p_++;
    out.assign(b, p_);
    return true;
}

bool TextCursor::integer(int &out)
{
    std::string t;
    if (!token(t))
        return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // At most 11 characters, a sign plus ten digits, which is enough for "-2147483648"; longer
    // tokens are refused before strtoll could saturate.
    if (i == t.size() || t.size() > 11)
        return false;
    for (size_t k = i; k < t.size(); k++)
        if (!is_digit(t[k]))
            return false;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out = (int)v;
    return true;
}

bool TextCursor::at_param_key() const
{
    const char *q = p_;
    if (q < end_ && *q == '-')
        q++;
    const char *digits = q;
    while (q < end_ && is_digit(*q))
        q++;
    // Needs at least one digit with '=' right after it; the cursor does not move, so a false
    // result leaves the token for the caller.
    return q > digits && q < end_ && *q == '=';
}

bool TextCursor::value_token(std::string &out, std::string &err)
{
    const char *b = p_;
    // A comma ends a value token, which lets read_value step through arrays one element at a time.
    while (p_ < end_ && *p_ != ',' && !is_blank(*p_))
        p_++;
    if (p_ == b) {
        err = "empty parameter value";
        return false;
    }
    if (p_ - b > 15) {
        err = "parameter value longer than 15 characters: " + std::string(b, p_);
        return false;
    }
    out.assign(b, p_);
    return true;
}

int TextCursor::read_value(int id, bool old_style, ParamDict::Value &v, std::string &err)
{
    // Reset first so that an empty old-style array leaves kind kNone.
    v = ParamDict::Value();
    const std::string where = "parameter " + std::to_string(id) + ": ";
    if (old_style) {
        std::string t;
        if (!value_token(t, err)) {
            err = where + err;
            return -1;
        }
        int32_t n;
        // The count must be a non-negative plain integer: "3" is accepted, while "3.0" and "-1"
        // are refused.
        if (!parse_int(t, n) || looks_float(t) || n < 0) {
            err = where + "bad array count '" + t + "'";
            return -1;
        }
        for (int32_t i = 0; i < n; i++) {
            // Each element must follow a comma directly, as in "-23301=2,1,0.5".
            if (p_ >= end_ || *p_ != ',') {
                err = where + "array ends after " + std::to_string(i) + " of " +
                      std::to_string(n) + " elements";
                return -1;
            }
            p_++;
            if (!value_token(t, err)) {
                err = where + err;
                return -1;
            }
            bool f = looks_float(t);
            uint32_t bits;
            // Elements are typed one by one here, so "2,1,0.5" stores an int cell and a float
            // cell; the array's kind then comes from its first cell.
            if (!parse_cell(t, f, bits)) {
                err = where + "bad array element '" + t + "'";
                return -1;
            }
            v.cells.push_back(bits);
            v.cell_is_float.push_back(f ? 1 : 0);
        }
        if (p_ < end_ && *p_ == ',') {
            err = where + "array has more elements than its count " + std::to_string(n);
            return -1;
        }
        if (n == 0)
            return 0; // an empty old-style array leaves the parameter absent
        v.kind = v.cell_is_float[0] ? ParamDict::kFloatArray : ParamDict::kIntArray;
        return 0;
    }

    // Values starting with a quote or a letter are strings. A quoted one may hold blanks but no
    // line break; an unquoted one runs to the next blank.
    if (p_ < end_ && (*p_ == '"' || is_alpha(*p_))) {
        const char *b;
        if (*p_ == '"') {
            b = ++p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\n')
                p_++;
            if (p_ >= end_ || *p_ != '"') {
                err = where + "string without its closing quote";
                return -1;
            }
            v.str.assign(b, p_);
            p_++;
        } else {
            b = p_;
            while (p_ < end_ && !is_blank(*p_))
                p_++;
            v.str.assign(b, p_);
        }
        if (v.str.size() > 255) {
            err = where + "string longer than 255 characters";
            return -1;
        }
        v.kind = ParamDict::kString;
        return 0;
    }

    std::string t;
    if (!value_token(t, err)) {
        err = where + err;
        return -1;
    }
    // The first token fixes the kind for the whole array: in "1,2.5" the 2.5 goes through
    // parse_int and becomes 2, and in "1.5,2" the 2 becomes 2.0f.
    bool f = looks_float(t);
    uint32_t bits;
    if (!parse_cell(t, f, bits)) {
        err = where + "bad value '" + t + "'";
        return -1;
    }
    if (p_ < end_ && *p_ == ',') {
        // New-style array: every element takes the kind of the first.
        v.cells.push_back(bits);
        while (p_ < end_ && *p_ == ',') {
            p_++;
            if (!value_token(t, err)) {
                err = where + err;
                return -1;
            }
            if (!parse_cell(t, f, bits)) {
                err = where + "bad array element '" + t + "'";
                return -1;
            }
            v.cells.push_back(bits);
        }
        v.cell_is_float.assign(v.cells.size(), f ? 1 : 0);
        v.kind = f ? ParamDict::kFloatArray : ParamDict::kIntArray;
        return 0;
    }
    v.bits = bits;
    v.kind = f ? ParamDict::kFloat : ParamDict::kInt;
    return 0;
}

int TextCursor::read_params(ParamDict &pd, std::string &err)
{
    pd.clear();
    for (;;) {
        // The list ends at the end of the text or at the first token that is not a key, and the
        // cursor stays on that token for the caller.
        if (!skip_space() || !at_param_key())
            return 0;
        const char *b = p_;
        // at_param_key has already seen the '=' before end_, so this scan stops there.
        while (*p_ != '=')
            p_++;
        std::string key(b, p_);
        p_++; // '='
        // Keys longer than 8 characters become LLONG_MAX and fail the range checks below.
        long long k = key.size() > 8 ? LLONG_MAX : std::strtoll(key.c_str(), nullptr, 10);
        bool old_style = false;
        int id;
        if (k >= 0 && k < ParamDict::kMaxId) {
            id = (int)k;
        } else if (k <= -23300 && k > -23300 - ParamDict::kMaxId) {
            id = (int)(-k - 23300);
            old_style = true;
        } else {
            err = "bad parameter key " + key;
            return -1;
        }
        ParamDict::Value v;
        if (read_value(id, old_style, v, err) != 0)
            return -1;
        // Scalars and arrays already end at a blank or at a consumed comma, so this mainly catches
        // text glued to a closing quote, as in 5="ab"c.
        if (p_ < end_ && !is_blank(*p_)) {
            err = "parameter " + key + ": unexpected text after the value";
            return -1;
        }
        pd.slot(id) = std::move(v); // a repeated id replaces the earlier value
    }
}

} // namespace tnn
