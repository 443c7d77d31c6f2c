#pragma once
// The middle of a benchmark's readings, for the benchmarks that fail rather than report a
// figure of nothing.

#include <algorithm>
#include <limits>
#include <vector>

namespace qk::bench {

// Of an even count, the mean of the two in the middle. Of no values, not a number: a budget
// is never held by it.
inline double median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace qk::bench
