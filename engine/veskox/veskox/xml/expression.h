#pragma once

// The small vector expressions that data files may give instead of a
// literal. Every value is a three-component vector; scalars are vectors with
// three equal components, and operators that want a scalar read the first.
// compile turns text into postfix instructions, folding it to a constant
// when nothing in it can change.

#include "veskox/math/vector3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko {

struct ExpressionProgram {
    struct Instruction {
        enum Kind : int32_t { CALL = 0, PUSH_VALUE = 1, PUSH_NUMBER = 2 };
        int32_t kind;
        union {
            int32_t index; // CALL: operation, PUSH_VALUE: value
            float number;  // PUSH_NUMBER, pushed with all components equal
        };
    };

    std::vector<Instruction> instructions;
    // The value of a program folded at compile time; then instructions is empty.
    Vector3 constant;
};

class Expression {
public:
    // An operation takes its operands from the top of the stack, the last
    // one on top, and pushes its results. An operand the stack lacks reads
    // as (0, 0, 0): an operation must never read outside the stack.
    using Operation = void (*)(std::vector<Vector3> &stack);

    // The built-in operations, then the constants "pi", "X", "Y" and "Z".
    Expression();

    int register_operation(const std::string &name, Operation operation, int precedence, bool is_volatile);
    int add_variable(const std::string &name, const Vector3 &initial);
    // Callers write a variable's current value here before evaluating.
    Vector3 &value(int index) { return _values[static_cast<size_t>(index)]; }
    int variable_index(const std::string &name) const;
    int function_index(const std::string &name) const;
    // The first name, in byte order, of the value at the index; empty when none.
    std::string value_name(int index) const;

    // Reports nothing: unknown names are dropped, missing operands read as
    // (0, 0, 0), and a text that leaves no value yields (0, 0, 0).
    void compile(const std::string &text, ExpressionProgram &program);
    // A program without instructions answers its constant.
    Vector3 evaluate_vector3(const ExpressionProgram &program);
    float evaluate_float(const ExpressionProgram &program) { return evaluate_vector3(program).x; }

private:
    struct OperationEntry {
        Operation operation;
        int precedence;
        bool is_volatile;
    };

    void add_constant(const std::string &name, const Vector3 &value);

    std::vector<OperationEntry> _operations;
    std::vector<Vector3> _values;
    std::vector<bool> _constant_flags;
    std::map<std::string, int> _operation_index;
    std::map<std::string, int> _value_index;
    std::vector<Vector3> _stack;
};

} // namespace vko
