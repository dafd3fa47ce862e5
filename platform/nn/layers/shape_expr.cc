/*
 * Parses a comma-separated list of prefix function calls, literals and input-size references into
 * a flat node vector, and evaluates each root against the given blobs to yield integer sizes.
 * Parser appends nodes to ShapeExpr's own vectors and records the highest input index referenced.
 * Node kinds are 0 integer literal, 1 float literal, 2 size reference and 3 call, whose args are
 * node indices. Evaluation recurses from each root and carries an int/float tag: integers stay
 * exact within ±2^53, and float results are truncated to int only at the end.
 */
#include "platform/nn/layers/shape_expr.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tnn {
namespace {

// A tagged value: i when is_int is set, f otherwise; real() reads either as a double.
struct Val {
    bool is_int = true;
    long long i = 0;
    double f = 0;
    double real() const { return is_int ? (double)i : f; }
};

Val vi(long long i)
{
    Val v;
    v.i = i;
    return v;
}
Val vf(double f)
{
    Val v;
    v.is_int = false;
    v.f = f;
    return v;
}

const char *const kBinary[] = {"+", "-", "*", "//", "max", "min", "/", "pow", "atan2", "fmod",
                               "logaddexp", "remainder", "and", "or", "xor", "lshift", "rshift"};
const char *const kUnary[] = {"abs",  "neg",  "sign",  "square", "trunc", "ceil",   "floor",
                              "round", "sqrt", "rsqrt", "exp",    "log",   "log10",  "sin",
                              "cos",  "tan",  "asin",  "acos",   "atan",  "sinh",   "cosh",
                              "tanh", "asinh", "acosh", "atanh", "erf",   "reciprocal"};

// Returns 0 for an unknown name, which the parser reports as an unknown function.
int arity(const std::string &op)
{
    for (const char *b : kBinary)
        if (op == b)
            return 2;
    for (const char *u : kUnary)
        if (op == u)
            return 1;
    return 0;
}

// A recursive-descent parser over a whitespace-free string; arguments are added before their call,
// so each call's args have lower indices than the call itself.
class Parser {
public:
    Parser(const std::string &s, std::vector<ShapeExpr::Node> &nodes, int &max_input)
        : s_(s), nodes_(nodes), max_input_(max_input)
    {
    }

    // Succeeds only when the whole string is consumed; a trailing comma leads to an empty term and
    // fails.
    bool list(std::vector<int> &roots, std::string &why)
    {
        for (;;) {
            int n = term(why);
            if (n < 0)
                return false;
            roots.push_back(n);
            if (p_ == s_.size())
                return true;
            if (s_[p_] != ',') {
                why = "unexpected '" + std::string(1, s_[p_]) + "'";
                return false;
            }
            p_++;
        }
    }

private:
    // Returns the new node's index, which a parent stores in its args.
    int add(const ShapeExpr::Node &n)
    {
        nodes_.push_back(n);
        return (int)nodes_.size() - 1;
    }

    int term(std::string &why)
    {
        // Caps nesting at 64 levels, which also bounds eval_node's recursion over the tree built
        // here.
        if (++depth_ > 64) {
            why = "nested too deeply";
            return -1;
        }
        int r = term_body(why);
        depth_--;
        return r;
    }

    int term_body(std::string &why)
    {
        size_t start = p_;
        while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '(' && s_[p_] != ')')
            p_++;
        std::string tok = s_.substr(start, p_ - start);
        if (tok.empty()) {
            why = "empty term";
            return -1;
        }
        // A name followed by '(' is a call: in "max(0w,2)" the token is "max".
        if (p_ < s_.size() && s_[p_] == '(') {
            ShapeExpr::Node n;
            n.kind = 3;
            n.op = tok;
            int want = arity(tok);
            if (!want) {
                why = "unknown function " + tok;
                return -1;
            }
            p_++;
            // Arguments are read until ')'; running out of text, as in "max(0w", reports the
            // missing ')'.
            for (;;) {
                int a = term(why);
                if (a < 0)
                    return -1;
                n.args.push_back(a);
                if (p_ < s_.size() && s_[p_] == ',') {
                    p_++;
                    continue;
                }
                if (p_ < s_.size() && s_[p_] == ')') {
                    p_++;
                    break;
                }
                why = "missing ')'";
                return -1;
            }
            // The argument count is checked after parsing them all, so "abs(1,2)" fails here.
            if ((int)n.args.size() != want) {
                why = tok + " takes " + std::to_string(want) + " argument(s)";
                return -1;
            }
            return add(n);
        }
        // A size reference: one digit and one of w h d c n.
        if (tok.size() == 2 && std::isdigit((unsigned char)tok[0]) && std::strchr("whdcn", tok[1])) {
            // "0w" reads input 0's w; max_input_ keeps the highest input index referenced.
            ShapeExpr::Node n;
            n.kind = 2;
            n.input = tok[0] - '0';
            n.axis = tok[1];
            if (n.input > max_input_)
                max_input_ = n.input;
            return add(n);
        }
        char *end = nullptr;
        // strtod must consume the whole token and give a finite value, so "3x" and "inf" fail.
        double v = std::strtod(tok.c_str(), &end);
        if (!end || *end || !std::isfinite(v)) {
            why = "bad term " + tok;
            return -1;
        }
        ShapeExpr::Node n;
        // Whole numbers below 9e15 become integer literals: "4", "4.0" and "1e3" are ints, "2.5"
        // is a float.
        if (v == std::trunc(v) && std::fabs(v) < 9e15) {
            n.kind = 0;
            n.i = (long long)v;
        } else {
            n.kind = 1;
            n.f = v;
        }
        return add(n);
    }

    const std::string &s_;
    std::vector<ShapeExpr::Node> &nodes_;
    int &max_input_;
    size_t p_ = 0;
    int depth_ = 0;
};

bool eval_node(const std::vector<ShapeExpr::Node> &nodes, int k,
               const std::vector<const Mat *> &in, Val &out, std::string &why)
{
    const ShapeExpr::Node &n = nodes[k];
    switch (n.kind) {
    case 0:
        out = vi(n.i);
        return true;
    case 1:
        out = vf(n.f);
        return true;
    case 2: {
        // A missing input, or one with dims 0, is an error rather than a size.
        if (n.input >= (int)in.size() || !in[n.input] || in[n.input]->dims == 0) {
            why = "shape expression reads input " + std::to_string(n.input) + ", which is absent";
            return false;
        }
        const Mat &m = *in[n.input];
        // Axis 'n' always evaluates to 1.
        out = vi(n.axis == 'w' ? m.w : n.axis == 'h' ? m.h : n.axis == 'd' ? m.d : n.axis == 'c' ? m.c : 1);
        return true;
    }
    }
    // The first argument is evaluated for every call; the second only for binary ones.
    Val a, b;
    if (!eval_node(nodes, n.args[0], in, a, why))
        return false;
    const std::string &op = n.op;
    // Integer results stay far below the 64-bit limits; anything near them is a bad model.
    const auto too_big = [&why]() {
        why = "shape expression overflows";
        return false;
    };
    // 2^53 is the bound below which a double represents every integer exactly.
    const long long kLimit = 1LL << 53;
    if (n.args.size() == 1) {
        // Integer operands beyond ±2^53 are rejected before any unary op.
        if (a.is_int && (a.i > kLimit || a.i < -kLimit))
            return too_big();
        if (op == "abs")
            out = a.is_int ? vi(a.i < 0 ? -a.i : a.i) : vf(std::fabs(a.f));
        else if (op == "neg")
            out = a.is_int ? vi(-a.i) : vf(-a.f);
        else if (op == "sign")
            out = a.is_int ? vi((a.i > 0) - (a.i < 0)) : vf((a.f > 0) - (a.f < 0));
        else if (op == "square") {
            long long r;
            // Only square can exceed 64 bits among the integer unary ops, so its product is
            // checked.
            if (a.is_int && __builtin_mul_overflow(a.i, a.i, &r))
                return too_big();
            out = a.is_int ? vi(r) : vf(a.f * a.f);
        }
        else if (op == "trunc" || op == "ceil" || op == "floor" || op == "round") {
            // Rounding an int is a no-op; a float is rounded and becomes an int, so ceil(2.5)
            // gives int 3.
            if (a.is_int) {
                out = a;
            } else {
                double r = op == "trunc" ? std::trunc(a.f)
                           : op == "ceil" ? std::ceil(a.f)
                           : op == "floor" ? std::floor(a.f)
                                           : std::round(a.f);
                if (!(std::fabs(r) <= (double)kLimit))
                    return too_big();
                out = vi((long long)r);
            }
        } else {
            // The remaining unary ops always give floats: sqrt(4) is float 2.0, and sqrt(-1) gives
            // NaN, which eval later rejects.
            double x = a.real(), r = 0;
            if (op == "sqrt") r = std::sqrt(x);
            else if (op == "rsqrt") r = 1.0 / std::sqrt(x);
            else if (op == "exp") r = std::exp(x);
            else if (op == "log") r = std::log(x);
            else if (op == "log10") r = std::log10(x);
            else if (op == "sin") r = std::sin(x);
            else if (op == "cos") r = std::cos(x);
            else if (op == "tan") r = std::tan(x);
            else if (op == "asin") r = std::asin(x);
            else if (op == "acos") r = std::acos(x);
            else if (op == "atan") r = std::atan(x);
            else if (op == "sinh") r = std::sinh(x);
            else if (op == "cosh") r = std::cosh(x);
            else if (op == "tanh") r = std::tanh(x);
            else if (op == "asinh") r = std::asinh(x);
            else if (op == "acosh") r = std::acosh(x);
            else if (op == "atanh") r = std::atanh(x);
            else if (op == "erf") r = std::erf(x);
            else r = 1.0 / x; // reciprocal
            out = vf(r);
        }
        return true;
    }
    if (!eval_node(nodes, n.args[1], in, b, why))
        return false;
    // Integer arithmetic applies only when both sides are ints; 2 + 0.5 gives float 2.5.
    const bool ints = a.is_int && b.is_int;
    if (op == "+" || op == "-" || op == "*" || op == "max" || op == "min") {
        if (ints) {
            long long r;
            bool over = false;
            if (op == "+")
                over = __builtin_add_overflow(a.i, b.i, &r);
            else if (op == "-")
                over = __builtin_sub_overflow(a.i, b.i, &r);
            else if (op == "*")
                over = __builtin_mul_overflow(a.i, b.i, &r);
            else
                r = op == "max" ? (a.i > b.i ? a.i : b.i) : (a.i < b.i ? a.i : b.i);
            // An integer result outside ±2^53 is rejected even when it fits in 64 bits.
            if (over || r > kLimit || r < -kLimit)
                return too_big();
            out = vi(r);
        } else {
            double x = a.real(), y = b.real();
            double r = op == "+" ? x + y
                       : op == "-" ? x - y
                       : op == "*" ? x * y
                       : op == "max" ? (x > y ? x : y)
                                     : (x < y ? x : y);
            out = vf(r);
        }
        return true;
    }
    if (op == "//") {
        if (ints) {
            if (b.i == 0) {
                why = "shape expression divides by zero";
                return false;
            }
            // Integer division truncates toward zero (-7 // 2 is -3), while the float branch
            // floors (-7.0 // 2 is -4).
            out = vi(a.i / b.i); // operands stay within 2^53, so no overflow
        } else {
            out = vf(std::floor(a.real() / b.real()));
        }
        return true;
    }
    if (op == "and" || op == "or" || op == "xor" || op == "lshift" || op == "rshift") {
        const double fx = a.real(), fy = b.real();
        // Bitwise operands are cast to integers, floats truncated toward zero; NaN fails this
        // check because every comparison with it is false.
        if (!(std::fabs(fx) <= (double)kLimit) || !(std::fabs(fy) <= (double)kLimit))
            return too_big();
        long long x = (long long)fx, y = (long long)fy;
        // Shift counts must lie in 0..62.
        if ((op == "lshift" || op == "rshift") && (y < 0 || y > 62)) {
            why = "shape expression shifts by " + std::to_string(y);
            return false;
        }
        // The left shift runs on unsigned bits and then faces the ±2^53 limit: 1 lshift 60 fails.
        const long long r = op == "and" ? (x & y) : op == "or" ? (x | y) : op == "xor" ? (x ^ y)
                            : op == "lshift" ? (long long)((unsigned long long)x << y) : (x >> y);
        if (r > kLimit || r < -kLimit)
            return too_big();
        out = vi(r);
        return true;
    }
    // The remaining binary ops always give floats.
    double x = a.real(), y = b.real(), r;
    if (op == "/")
        r = x / y;
    else if (op == "pow")
        r = std::pow(x, y);
    else if (op == "atan2")
        r = std::atan2(x, y);
    else if (op == "fmod")
        r = std::fmod(x, y);
    else if (op == "logaddexp") {
        // Written as the larger value plus log1p(exp(difference)) so exp never overflows: x = y =
        // 1000 gives 1000 + log 2.
        double m = x > y ? x : y, s = x > y ? y : x;
        r = m + std::log1p(std::exp(s - m));
    } else { // remainder: floored modulo, unlike BinaryOp's
        r = std::fmod(x, y);
        // Floored modulo: remainder(-7, 3) has fmod -1, the signs differ, so 3 is added to give 2.
        if (r != 0 && x * y < 0)
            r += y;
    }
    out = vf(r);
    return true;
}

} // namespace

// Strips all whitespace, then parses; a failure clears every node, root and max_input_, leaving an
// empty expression.
bool ShapeExpr::parse(const std::string &text, std::string &why)
{
    nodes_.clear();
    roots_.clear();
    max_input_ = -1;
    std::string s;
    for (char ch : text)
        if (!std::isspace((unsigned char)ch))
            s += ch;
    // The parser holds references to s and to this object's vectors, so they must outlive it.
    Parser p(s, nodes_, max_input_);
    if (!p.list(roots_, why)) {
        nodes_.clear();
        roots_.clear();
        max_input_ = -1;
        return false;
    }
    return true;
}

bool ShapeExpr::eval(const std::vector<const Mat *> &inputs, std::vector<int> &out,
                     std::string &why) const
{
    out.clear();
    // One int per root, in the order written.
    for (int r : roots_) {
        Val v;
        if (!eval_node(nodes_, r, inputs, v, why))
            return false;
        // Floats are truncated toward zero here: 2.7 gives 2.
        double x = v.is_int ? (double)v.i : std::trunc(v.f);
        // Rejects values outside int, and also NaN, since both comparisons with NaN are false.
        if (!(x > -2147483648.0 && x < 2147483648.0)) {
            why = "shape expression gives a size out of range";
            return false;
        }
        out.push_back((int)x);
    }
    return true;
}

} // namespace tnn
