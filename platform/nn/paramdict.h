// The key=value parameters of one layer line, with ncnn's typing rule: each value keeps the
// kind it was written with (int or float), and a layer that reads the other kind gets the
// same 32 bits reinterpreted, exactly as ncnn hands them over.
#ifndef TOVIK_NN_PARAMDICT_H
#define TOVIK_NN_PARAMDICT_H

#include <cstdint>
#include <string>
#include <vector>

namespace tnn {

class ParamDict {
public:
    static constexpr int kMaxId = 32;

    enum Kind { kNone = 0, kInt, kFloat, kIntArray, kFloatArray, kString };

    struct Value {
        Kind kind = kNone;
        uint32_t bits = 0;          // scalar int or float bits
        std::vector<uint32_t> cells; // array elements: int or float bits per element
        std::vector<uint8_t> cell_is_float; // per element, for old-style mixed arrays
        std::string str;
    };

    bool has(int id) const { return id >= 0 && id < kMaxId && v_[id].kind != kNone; }
    int get(int id, int def) const;
    float get(int id, float def) const;
    // Arrays read element bits as the requested kind (int arrays as ints, float as floats).
    std::vector<int> get_ints(int id) const;
    // The first id that a layer read as an integer (get(id, int) or get_ints) while the file
    // wrote it as a float, or -1. ncnn would hand over the float's bits as the integer, which
    // turns "4=.234" into a kernel of a billion; the network refuses such a layer.
    int misread_int() const { return misread_int_; }
    std::vector<float> get_floats(int id) const;
    std::string get_string(int id, const std::string &def) const;

    Value &slot(int id) { return v_[id]; }
    const Value &slot(int id) const { return v_[id]; }
    void clear()
    {
        for (auto &v : v_)
            v = Value();
        misread_int_ = -1;
    }

private:
    void note_misread(int id) const
    {
        if (misread_int_ < 0)
            misread_int_ = id;
    }

    Value v_[kMaxId];
    mutable int misread_int_ = -1;
};

} // namespace tnn

#endif
