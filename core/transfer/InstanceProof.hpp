#pragma once

#include <optional>
#include <string_view>

#include "net/Transport.hpp"

namespace pralo {

// What the manifest says a downloaded instance is. The views must outlive the download.
struct ExpectedInstance {
    std::string_view sopUid;
    std::string_view seriesUid;
    std::string_view studyUid;
};

// Whether the bytes a download received are the instance asked for; throws ConnectorError
// ("download") when they are not, its detail telling the first check that failed, in this order:
// no "DICM" after the preamble ("dicom-header"), bytes other than the server announced
// ("checksum"), a file that says it is another instance, or of another series or study
// ("dicom-identity"). Without `expected`, only the first two.
void proveInstance(const Received& received, const std::optional<ExpectedInstance>& expected);

// `proveInstance` as the proof a download runs before it keeps a file.
Proof instanceProof(std::optional<ExpectedInstance> expected = std::nullopt);

}  // namespace pralo
