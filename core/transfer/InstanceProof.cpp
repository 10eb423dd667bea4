#include "transfer/InstanceProof.hpp"

#include "dicom/DicomIdentity.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

void proveInstance(const Received& received, const std::optional<ExpectedInstance>& expected) {
    if (!hasDicomMarker(received.head)) throw ConnectorError(Code::download, "dicom-header");
    if (received.digest != received.announcedDigest)
        throw ConnectorError(Code::download, "checksum");
    if (!expected) return;
    // The digest proves only that the bytes arrived as sent. A server that mixed up its files
    // would pass it: the file must also say it is the instance, of the series and study, the
    // manifest names.
    const auto identity = readDicomIdentity(received.head, &received.file);
    if (!identity ||
        !sameInstance(*identity, expected->sopUid, expected->seriesUid, expected->studyUid))
        throw ConnectorError(Code::download, "dicom-identity");
}

Proof instanceProof(std::optional<ExpectedInstance> expected) {
    return [expected](const Received& received) { proveInstance(received, expected); };
}

}  // namespace pralo
