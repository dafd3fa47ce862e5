// Run-time shape lists such as "-1,*(0h,2),+(1c,2)" that converters attach to Reshape and
// Crop: each entry is a literal, a size of one of the layer's inputs ("0w" .. "9n"), or a
// prefix call. Parsed once at load, evaluated on every forward against the actual inputs.
#ifndef TOVIK_NN_LAYERS_SHAPE_EXPR_H
#define TOVIK_NN_LAYERS_SHAPE_EXPR_H

#include <string>
#include <vector>

#include "platform/nn/mat.h"

namespace tnn {

class ShapeExpr {
public:
    // False with a reason for text that is not a well-formed list.
    bool parse(const std::string &text, std::string &why);
    bool empty() const { return roots_.empty(); }
    int count() const { return (int)roots_.size(); }
    // Highest input index referenced, -1 when none.
    int max_input() const { return max_input_; }
    // Every entry truncated toward zero. False with a reason (missing input, division by 0).
    bool eval(const std::vector<const Mat *> &inputs, std::vector<int> &out, std::string &why) const;

    struct Node {
        int kind = 0; // 0 int literal, 1 float literal, 2 size reference, 3 call
        long long i = 0;
        double f = 0;
        int input = 0;
        char axis = 0;
        std::string op;
        std::vector<int> args; // node indices
    };

private:
    std::vector<Node> nodes_;
    std::vector<int> roots_;
    int max_input_ = -1;
};

} // namespace tnn

#endif
