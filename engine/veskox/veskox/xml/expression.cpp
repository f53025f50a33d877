/*
 * Turns expression text into a postfix program and runs such programs on a stack of vectors. The
 * constructor fills the operation and value tables; compile looks names up there, orders the
 * operators by parenthesis depth and precedence, and runs the result at once when nothing in it
 * can change. Programs hold indices into these tables, so they must be evaluated by the Expression
 * that compiled them. Evaluation, and compile when it folds, work on the member _stack, so one
 * Expression must not be used by two threads at once.
 */
#include "veskox/xml/expression.h"

#include "veskox/utility/error.h"
#include "veskox/utility/random.h"

#include <bit>
#include <cmath>
#include <cstdlib>

namespace vko {

namespace {

using Stack = std::vector<Vector3>;

Vector3 splat(float f) { return {f, f, f}; }

// Out of line, so that the evaluation loop keeps a small frame of its own.
[[noreturn, gnu::cold, gnu::noinline]] void raise_unknown(const char *condition, const char *message,
                                                           SourceLocation where = SourceLocation::current())
{
    raise_assertion(where, condition, message);
}
// Logical results are ordinary numbers in all three components, so they can go on into arithmetic:
// "!0 + not 1" is 1 + 0.
Vector3 truth(bool b) { return splat(b ? 1.0f : 0.0f); }

// An operation that finds the stack empty reads (0, 0, 0): nothing reads
// outside the stack, and no text is refused for it.
Vector3 pop(Stack &s)
{
    if (s.empty())
        return Vector3();
    const Vector3 v = s.back();
    s.pop_back();
    return v;
}

// Binary operations see (left, right) with right on top.
template <class F> void binary(Stack &s, F f)
{
    // The pops are separate statements because the evaluation order of function arguments is
    // unspecified. For "2 - 3" the 3 comes off first as right; for "1 -" the 1 is right and the
    // missing left reads as zero, giving -1.
    const Vector3 right = pop(s);
    const Vector3 left = pop(s);
    s.push_back(f(left, right));
}

// On an empty stack f gets zero and its result is still pushed, so the stack grows by one.
template <class F> void unary(Stack &s, F f) { s.push_back(f(pop(s))); }

void op_clear(Stack &s) { s.clear(); }
// The arguments already lie on the stack in order, so there is nothing to run. The comma matters
// in compile, where its low precedence forces out the operators of the argument before it.
void op_separate(Stack &) {}
// Both sides were evaluated before this runs, so there is no short circuit: a rnd on either side
// draws its number regardless.
void op_or(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x != 0.0f || b.x != 0.0f); }); }
void op_and(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x != 0.0f && b.x != 0.0f); }); }
// Comparisons look at x alone, so "X == vector(1, 5, 5)" is true.
void op_equal(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x == b.x); }); }
void op_not_equal(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x != b.x); }); }
void op_less(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x < b.x); }); }
void op_less_equal(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x <= b.x); }); }
void op_greater(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x > b.x); }); }
void op_greater_equal(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return truth(a.x >= b.x); }); }
void op_add(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return a + b; }); }
void op_subtract(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return a - b; }); }
void op_multiply(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return Vector3(a.x * b.x, a.y * b.y, a.z * b.z); }); }
void op_divide(Stack &s)
{
    binary(s, [](Vector3 a, Vector3 b) {
        Vector3 r;
        // Each component is divided by itself, and a zero divisor gives 0 there instead of
        // infinity or NaN: (1, 2, 4) / (0, 2, 0) is (0, 1, 0).
        for (int i = 0; i < 3; ++i)
            r[i] = b[i] == 0.0f ? 0.0f : a[i] / b[i];
        return r;
    });
}
void op_negate(Stack &s) { unary(s, [](Vector3 v) { return -v; }); }
void op_plus(Stack &) {}
void op_not(Stack &s) { unary(s, [](Vector3 v) { return truth(v.x == 0.0f); }); }
void op_sin(Stack &s) { unary(s, [](Vector3 v) { return splat(std::sin(v.x)); }); }
void op_cos(Stack &s) { unary(s, [](Vector3 v) { return splat(std::cos(v.x)); }); }
void op_vector(Stack &s)
{
    // Arguments come off last to first. With "vector(1, 2)" the pops give c = 2, b = 1 and a = 0,
    // so the result is (0, 1, 2).
    const Vector3 c = pop(s);
    const Vector3 b = pop(s);
    const Vector3 a = pop(s);
    s.push_back({a.x, b.x, c.x});
}
void op_normal(Stack &s)
{
    unary(s, [](Vector3 v) {
        const float length = v.length();
        // A vector too short to have a usable direction becomes zero instead of being divided by a
        // length near or equal to zero.
        return length < 0.0001f ? Vector3() : Vector3(v.x / length, v.y / length, v.z / length);
    });
}
void op_length(Stack &s) { unary(s, [](Vector3 v) { return splat(v.length()); }); }
// Takes no operand, so "rnd" stands without parentheses. Each run advances the generator, which is
// why the constructor marks this operation volatile.
void op_random(Stack &s) { s.push_back(splat(random_float())); }
void op_test(Stack &s)
{
    // Both branches are already computed by now; this only picks one, as a whole vector, by the x
    // of the condition.
    const Vector3 otherwise = pop(s);
    const Vector3 then = pop(s);
    const Vector3 condition = pop(s);
    s.push_back(condition.x != 0.0f ? then : otherwise);
}
// Reads x and spreads it, so y and z are lost: "abs(vector(-1, 2, 3))" is (1, 1, 1).
void op_abs(Stack &s) { unary(s, [](Vector3 v) { return splat(std::fabs(v.x)); }); }
void op_x(Stack &s) { unary(s, [](Vector3 v) { return splat(v.x); }); }
void op_y(Stack &s) { unary(s, [](Vector3 v) { return splat(v.y); }); }
void op_z(Stack &s) { unary(s, [](Vector3 v) { return splat(v.z); }); }
void op_dot(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return splat(dot(a, b)); }); }
void op_cross(Stack &s) { binary(s, [](Vector3 a, Vector3 b) { return cross(a, b); }); }
void op_clamp(Stack &s)
{
    // The order in the text is clamp(upper, lower, value), so "clamp(1, 0, 5)" is 1. Only the x
    // components are compared, but the chosen vector is returned whole. The upper bound is tested
    // first and wins when the bounds are crossed.
    const Vector3 value = pop(s);
    const Vector3 lower = pop(s);
    const Vector3 upper = pop(s);
    s.push_back(value.x > upper.x ? upper : (lower.x > value.x ? lower : value));
}

// index points into _operations for OPERATION and into _values for VALUE; number is used by NUMBER
// alone.
struct Token {
    enum Kind { NUMBER, OPERATION, VALUE, OPEN, CLOSE };
    Kind kind;
    int index = 0;
    float number = 0.0f;
};

// One entry of the compiler's operator stack.
struct FunctionStackItem {
    int index;
    int precedence;
    int depth;

    // Deeper parentheses first, then higher precedence.
    int compare(const FunctionStackItem &other) const
    {
        // In "(1 + 2) * 3" the plus has depth 1 and precedence 12, the star depth 0 and precedence
        // 13; depth decides, so the plus runs first.
        return depth != other.depth ? depth - other.depth : precedence - other.precedence;
    }
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

Expression::Expression()
{
    struct Builtin {
        const char *name;
        Operation operation;
        int precedence;
    };
    // A higher precedence binds tighter. Functions stand above the signs, so "-abs(2)" takes the
    // absolute value before negating. "u-" and "u+" are the names compile builds for a sign with
    // no operand before it.
    static const Builtin builtins[] = {
        {";", op_clear, 0},
        {",", op_separate, 1},
        {"or", op_or, 4},
        {"||", op_or, 4},
        {"&&", op_and, 5},
        {"and", op_and, 5},
        {"==", op_equal, 9},
        {"!=", op_not_equal, 9},
        {"<>", op_not_equal, 9},
        {"<", op_less, 10},
        {"<=", op_less_equal, 10},
        {">", op_greater, 10},
        {">=", op_greater_equal, 10},
        {"+", op_add, 12},
        {"-", op_subtract, 12},
        {"*", op_multiply, 13},
        {"/", op_divide, 13},
        {"u-", op_negate, 16},
        {"u+", op_plus, 16},
        {"!", op_not, 16},
        {"not", op_not, 16},
        {"sin", op_sin, 17},
        {"cos", op_cos, 17},
        {"vector", op_vector, 17},
        {"normal", op_normal, 17},
        {"dir", op_normal, 17},
        {"length", op_length, 17},
        {"len", op_length, 17},
        {"rnd", op_random, 17},
        {"test", op_test, 17},
        {"abs", op_abs, 17},
        {"x", op_x, 17},
        {"y", op_y, 17},
        {"z", op_z, 17},
        {"dot", op_dot, 17},
        {"cross", op_cross, 17},
        {"clamp", op_clamp, 17},
    };
    for (const Builtin &b : builtins)
        register_operation(b.name, b.operation, b.precedence, b.operation == op_random);

    // Not the circle constant: data files were tuned against this value.
    add_constant("pi", splat(std::bit_cast<float>(uint32_t(0x404956DC))));
    // Names are case-sensitive: X, Y and Z are axis constants, while x, y and z are the operations
    // that read a component.
    add_constant("X", Vector3(1.0f, 0.0f, 0.0f));
    add_constant("Y", Vector3(0.0f, 1.0f, 0.0f));
    add_constant("Z", Vector3(0.0f, 0.0f, 1.0f));
}

// Entries are only appended, so indices in compiled programs stay valid. Registering a name again
// redirects later compiles, while programs already compiled keep the earlier operation.
int Expression::register_operation(const std::string &name, Operation operation, int precedence, bool is_volatile)
{
    const int index = static_cast<int>(_operations.size());
    _operations.push_back({operation, precedence, is_volatile});
    _operation_index[name] = index;
    return index;
}

// A constant is a variable whose flag lets compile fold it. Folded programs hold the value it had
// when they were compiled.
void Expression::add_constant(const std::string &name, const Vector3 &value)
{
    const int index = add_variable(name, value);
    _constant_flags[static_cast<size_t>(index)] = true;
}

// _values and _constant_flags must grow together, since one index serves both. Growing _values may
// move it, so references obtained from value() must not be kept across this call.
int Expression::add_variable(const std::string &name, const Vector3 &initial)
{
    const int index = static_cast<int>(_values.size());
    _values.push_back(initial);
    _constant_flags.push_back(false);
    _value_index[name] = index;
    return index;
}

int Expression::variable_index(const std::string &name) const
{
    const auto found = _value_index.find(name);
    return found == _value_index.end() ? -1 : found->second;
}

int Expression::function_index(const std::string &name) const
{
    const auto found = _operation_index.find(name);
    return found == _operation_index.end() ? -1 : found->second;
}

std::string Expression::value_name(int index) const
{
    // The map leads from name to index, so the reverse lookup walks it. An index whose name was
    // given to a newer value finds nothing.
    for (const auto &[name, value] : _value_index) {
        if (value == index)
            return name;
    }
    return std::string();
}

// Both fields are reset first, so a program object can be reused, and a text without any known
// token leaves the zero constant.
void Expression::compile(const std::string &text, ExpressionProgram &program)
{
    program.instructions.clear();
    program.constant = Vector3();

    // First pass: tokens.
    std::vector<Token> tokens;
    // Tells a sign from a binary operator: in "2 - 3" an operand precedes the minus, in "2 * -3"
    // it does not.
    bool operand_last = false;
    const auto add_named = [&](const std::string &name) {
        // Values are looked up first, so a variable hides an operation of the same name.
        if (const int value = variable_index(name); value >= 0)
            tokens.push_back({Token::VALUE, value});
        else if (const int operation = function_index(name); operation >= 0)
            tokens.push_back({Token::OPERATION, operation});
    };
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            ++i;
        } else if (is_digit(c)) {
            const size_t start = i;
            bool exponent = false;
            while (i < n) {
                if (is_digit(text[i]) || text[i] == '.') {
                    // Any number of dots is collected here, but atof stops at the second: "1.2.3"
                    // reads as 1.2.
                    ++i;
                } else if ((text[i] == 'e' || text[i] == 'E') && !exponent) {
                    exponent = true;
                    ++i;
                    // A sign belongs to the number only directly after the exponent letter, so
                    // "2E-1" is one token while "2-1" is three.
                    if (i < n && (text[i] == '+' || text[i] == '-'))
                        ++i;
                } else {
                    break;
                }
            }
            const float number = static_cast<float>(std::atof(text.substr(start, i - start).c_str()));
            tokens.push_back({Token::NUMBER, 0, number});
            operand_last = true;
        } else if (is_letter(c) || c == '_') {
            const size_t start = i;
            while (i < n && (is_letter(text[i]) || is_digit(text[i]) || text[i] == '_'))
                ++i;
            add_named(text.substr(start, i - start));
            operand_last = true;
        } else if (c == '(') {
            tokens.push_back({Token::OPEN});
            operand_last = false;
            ++i;
        } else if (c == ')') {
            tokens.push_back({Token::CLOSE});
            operand_last = true;
            ++i;
        } else if (c == '+' || c == '-') {
            add_named(operand_last ? std::string(1, c) : std::string("u") + c);
            operand_last = false;
            ++i;
        } else {
            // Two characters are tried before one, or "<=" would be read as "<" followed by an
            // unknown "=". At the end of the text substr returns a single character, hence the
            // size check.
            const std::string two = text.substr(i, 2);
            if (two.size() == 2 && (variable_index(two) >= 0 || function_index(two) >= 0)) {
                add_named(two);
                i += 2;
            } else {
                add_named(std::string(1, c));
                ++i;
            }
            operand_last = false;
        }
    }

    // Second pass: operator precedence into postfix.
    using Instruction = ExpressionProgram::Instruction;
    // Operators waiting for their right operands. From bottom to top each one binds tighter than
    // the one below, which the loop below keeps true.
    std::vector<FunctionStackItem> pending;
    int depth = 0;
    bool foldable = true;
    const auto emit_call = [&](int index) {
        Instruction instruction{Instruction::CALL, {}};
        instruction.index = index;
        program.instructions.push_back(instruction);
    };
    for (const Token &token : tokens) {
        switch (token.kind) {
        case Token::NUMBER: {
            Instruction instruction{Instruction::PUSH_NUMBER, {}};
            instruction.number = token.number;
            program.instructions.push_back(instruction);
            break;
        }
        case Token::VALUE: {
            Instruction instruction{Instruction::PUSH_VALUE, {}};
            instruction.index = token.index;
            program.instructions.push_back(instruction);
            if (!_constant_flags[static_cast<size_t>(token.index)])
                foldable = false;
            break;
        }
        case Token::OPEN:
            // Parentheses emit nothing; they only shift the depth that later operators are
            // compared by.
            ++depth;
            break;
        case Token::CLOSE:
            --depth;
            break;
        case Token::OPERATION: {
            const OperationEntry &entry = _operations[static_cast<size_t>(token.index)];
            const FunctionStackItem item{token.index, entry.precedence, depth};
            // Everything that binds at least as tightly runs first. In "2 - 3 - 4" the comparison
            // gives 0, so the first minus is emitted and the result is -5. In "1 + 2 * 3" it gives
            // -1, so the plus waits for the star.
            while (!pending.empty() && pending.back().compare(item) >= 0) {
                emit_call(pending.back().index);
                pending.pop_back();
            }
            pending.push_back(item);
            if (entry.is_volatile)
                foldable = false;
            break;
        }
        }
    }
    while (!pending.empty()) {
        emit_call(pending.back().index);
        pending.pop_back();
    }

    // The constant must be computed before the instructions are cleared, because evaluate_vector3
    // runs them. The empty list then tells later evaluations to answer the constant.
    if (foldable && !program.instructions.empty()) {
        program.constant = evaluate_vector3(program);
        program.instructions.clear();
    }
}

Vector3 Expression::evaluate_vector3(const ExpressionProgram &program)
{
    if (program.instructions.empty())
        return program.constant;
    // A run may leave values behind, as "1 2" leaves the 1, so each one starts from an empty
    // stack. The buffer is kept to save allocations.
    _stack.clear();
    for (const auto &instruction : program.instructions) {
        switch (instruction.kind) {
        case ExpressionProgram::Instruction::CALL:
            // The cast turns a negative index into a huge one, so a single comparison covers both
            // ends of the range.
            if (static_cast<size_t>(instruction.index) >= _operations.size()) [[unlikely]]
                raise_unknown("instruction.index < _operations.size()", "unknown operation");
            _operations[static_cast<size_t>(instruction.index)].operation(_stack);
            break;
        case ExpressionProgram::Instruction::PUSH_VALUE:
            if (static_cast<size_t>(instruction.index) >= _values.size()) [[unlikely]]
                raise_unknown("instruction.index < _values.size()", "unknown value");
            // Values are read at run time, so a write through value() takes effect without
            // compiling again.
            _stack.push_back(_values[static_cast<size_t>(instruction.index)]);
            break;
        default:
            _stack.push_back(splat(instruction.number));
            break;
        }
    }
    return pop(_stack);  // a program that leaves nothing yields (0, 0, 0)
}

} // namespace vko
