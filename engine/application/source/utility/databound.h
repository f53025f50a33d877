#pragma once

// Numbers that data files give for counts, iterations and intervals drive
// loops and allocations only within their bounds. The one line that refuses
// a number beyond its bound names the file, the value and the bound. Read on
// a script's call, the refusal is a DataError of that call, which the script
// can catch; read anywhere else (start-up, a frame, a worker thread), it is
// that line on ERR and the reader goes on with the fallback the line names.

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

namespace vko {

// The file the calling thread reads while the scope lives, for readers that
// are not handed its name. Scopes nest; the innermost names the file.
class DataFileScope {
public:
    explicit DataFileScope(std::string file);
    ~DataFileScope();
    DataFileScope(const DataFileScope &) = delete;
    DataFileScope &operator=(const DataFileScope &) = delete;

private:
    friend const std::string &data_file_in_reading();
    std::string _file;
    const DataFileScope *_outer;
};

// The innermost scope's file; "" outside every scope.
const std::string &data_file_in_reading();

// Who refuses and what: "[IKModifier]", "iterations of arm_ik", the file.
struct DataNumber {
    const char *component;
    std::string what;
    std::string file;
};

// Refuses the number as above; answers only when no script call runs.
void refuse_data_number(const DataNumber &number, const std::string &value, const std::string &beyond,
                        const std::string &fallback);

namespace detail {
// Whole numbers in full, as the file may have written them; others as
// streams show them.
template <class T> std::string number_text(T value)
{
    std::ostringstream s;
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
            s << static_cast<long long>(value);
            return s.str();
        }
    }
    s << value;
    return s.str();
}
} // namespace detail

// The value when it lies within [low, high]; otherwise (a NaN included) the
// refusal, and the fallback.
template <class T> T bounded(const DataNumber &number, T value, T low, T high, T fallback)
{
    if (value >= low && value <= high)
        return value;
    using detail::number_text;
    std::string beyond;
    if (value > high)
        beyond = "is above its bound " + number_text(high);
    else if (value < low)
        beyond = "is below its bound " + number_text(low);
    else if (low == std::numeric_limits<T>::lowest())
        beyond = "is not within its bound of at most " + number_text(high);
    else if (high == std::numeric_limits<T>::max())
        beyond = "is not within its bound of at least " + number_text(low);
    else
        beyond = "is not within its bounds " + number_text(low) + " to " + number_text(high);
    refuse_data_number(number, number_text(value), beyond, number_text(fallback));
    return fallback;
}

} // namespace vko
