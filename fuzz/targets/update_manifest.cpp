// An update endpoint's answer, as the check reads it: any bytes at all must give a
// manifest or a refusal, and a manifest must give an entry or a refusal.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "updates/updater/manifest.h"
#include "updates/updater/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    is_rfc3339_date_time(body);  // only the reading is under test
    auto read = read_manifest(body);
    if (auto* manifest = std::get_if<ReleaseManifest>(&read)) {
        qk::base::ignore_result(
            choose_entry(*manifest, platform_keys("windows", "x86_64", qk::config::InstallerKind::nsis)),
            "only the reading is under test");
        qk::base::ignore_result(choose_entry(*manifest, platform_keys("windows", "x86_64", std::nullopt)),
                                "only the reading is under test");
    }
    return 0;
}
