#pragma once

#include <cstdint>
#include <string>

#include "net/PartialDownload.hpp"
#include "platform/Folder.hpp"

namespace pralo {

// What one image's download keeps for a later run. A whole answer announced at least
// `Timing::keepPartialFrom` long gives its file the name "<id>.partial" (the unnamed file linked
// there, the named road's part file renamed), so a kill keeps it, and writes its record; what an
// earlier run of the same transfer kept is taken up first. When the image is proven, or nothing
// is left to continue, both go; bytes that can be continued stay for the next run.
class KeptAcrossRuns {
  public:
    // `part`: the named road's part file, none on the unnamed road; `earlier`: the staging
    // folder holds what an earlier run kept for the image; `about`: the log's words for the
    // transfer, before the image's.
    KeptAcrossRuns(const Folder& staging, const std::string& key, const std::string& id,
                   std::uint64_t from, const std::string* part, bool earlier,
                   const std::string& about, PartialDownload& partial);
    ~KeptAcrossRuns();
    KeptAcrossRuns(const KeptAcrossRuns&) = delete;
    KeptAcrossRuns& operator=(const KeptAcrossRuns&) = delete;

    // The name the file has in the staging folder: its partial name once given, else the part
    // file's (none on the unnamed road).
    const std::string* name() const { return named_ ? &name_ : part_; }
    // The image is proven: nothing is kept for it.
    void proven();
    // Its file was renamed away from its partial name.
    void moved() { named_ = false; }

  private:
    void record(const PartialDownload::Whole& whole) noexcept;
    // The partial name stands for `file`.
    bool namesFile(const File& file) const;

    const Folder& staging_;
    const std::string& key_;
    const std::string& id_;
    const std::string name_;
    const std::uint64_t from_;
    const std::string* part_;
    PartialDownload& partial_;
    bool recorded_ = false;  // the record names the file for a later run
    bool named_ = false;     // a file has the partial name in the staging folder
};

}  // namespace pralo
