#pragma once
// Readable reports in test failures.

#include <ostream>

#include "keylock/hook.h"

namespace qk::keylock {

inline void PrintTo(const KeyReport& report, std::ostream* out) {
    if (auto* key = std::get_if<KeyReport::Key>(&report.value)) {
        *out << "Key(\"" << key->label << "\")";
    } else {
        *out << "UnlockChord";
    }
}

}  // namespace qk::keylock
