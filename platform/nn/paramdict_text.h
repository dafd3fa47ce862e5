// Reading the text form of a network: a cursor over the .param file and the key=value list of
// one layer line, with ncnn's token rules (value kinds, both array forms, strings).
#ifndef TOVIK_NN_PARAMDICT_TEXT_H
#define TOVIK_NN_PARAMDICT_TEXT_H

#include <cstddef>
#include <string>

#include "platform/nn/paramdict.h"

namespace tnn {

// Whitespace-separated scanning over an in-memory text; line breaks carry no structure but are
// counted so that messages can name the line.
class TextCursor {
public:
    TextCursor(const char *text, size_t len) : p_(text), end_(text + len) {}

    // Skips blanks (space, tab, CR, LF, VT, FF); true if anything is left.
    bool skip_space();
    // The next whitespace-free token; false at the end of the text.
    bool token(std::string &out);
    // The next token as a decimal int32; false if there is none or it is not one.
    bool integer(int &out);
    bool at_end() const { return p_ >= end_; }
    int line() const { return line_; }

    // True when the next token begins with an integer directly followed by '='.
    bool at_param_key() const;
    // Reads the key=value list of one layer until the first token that is not a parameter.
    // Returns 0, or -1 with a reason in err.
    int read_params(ParamDict &pd, std::string &err);

private:
    int read_value(int id, bool old_style, ParamDict::Value &v, std::string &err);
    // A value token: at most 15 characters up to a comma or a blank.
    bool value_token(std::string &out, std::string &err);

    const char *p_;
    const char *end_;
    int line_ = 1;
};

} // namespace tnn

#endif
