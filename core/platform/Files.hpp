#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pralo {

class Folder;

// Replaces `target` with `bytes` so that a reader sees the old content or the new, never a part:
// the bytes go to a temporary file created with mode 0600 in the target's folder (held open for
// the whole write; no link is followed), which is then renamed over the target (a link there is
// replaced, never followed). The content is never readable by others, not even for a moment.
// `durable` also flushes the file to disk before the rename and the folder after it, so the new
// content survives a power loss once this returns. Returns the errno of a failure; the temporary
// file never survives one.
std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                    bool durable = false);
// The same in `folder`, already held open (and checked) by the caller: `target`'s name is made
// there; its whole path only names it in what the file layer reports.
std::error_code writeFileAtomically(const Folder& folder, const std::filesystem::path& target,
                                    std::string_view bytes, bool durable = false);

// Creates `folder` and its missing parents, each new one with mode 0700; existing folders keep
// their permissions.
std::error_code createPrivateFolders(const std::filesystem::path& folder);

// A folder the connector keeps its own files in, and believes what it finds there: made as
// `createPrivateFolders` makes it when missing; when it exists, it must be a folder itself (not a
// link to one) of this user's that no one else may write to, and this user must be able to write
// to it. Otherwise the error names what is wrong and `problem` says it in words.
std::error_code ensurePrivateFolder(const std::filesystem::path& folder, std::string* problem);

}  // namespace pralo
