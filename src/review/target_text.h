// The text of a review target, its line count and its checksum; the review
// engine's own helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::review {

// Reads one member by its path: its bytes, or the reason it cannot.
using ReadMember = std::function<base::Result<std::string>(const std::string& path)>;

// The file's bytes as they are on disk (read through env); ErrNotText of
// package reviewtarget when they are not valid UTF-8.
base::Result<std::string> readWholeFile(const std::string& path, base::Env& env);

// The current text of the target at path, resolved and its files read with
// readWholeFile through env: a file's bytes unchanged; a folder of Markdown
// files joined with "<!-- file: rel -->" header lines; a folder without
// Markdown members as a Go tree with "// file: rel" header lines.
base::Result<std::string> targetText(std::string_view path, base::Env& env);

// The target's members in Files order, each after a header line made of
// prefix, Rel and suffix, each ending in a line feed. The first read error
// ends it; no partial text is returned.
base::Result<std::string> concatTargetTextWith(const reviewtarget::Target& target,
                                               std::string_view prefix, std::string_view suffix,
                                               const ReadMember& read);
// The same, each member read with readWholeFile through env.
base::Result<std::string> concatTargetTextWith(const reviewtarget::Target& target,
                                               std::string_view prefix, std::string_view suffix,
                                               base::Env& env);

// Lines of text; one final line feed does not open another line.
int64_t lineCountOf(std::string_view text);

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// The form in which checksums are compared: trimmed, lower-cased, without a
// leading "sha256:".
std::string normalizeChecksum(std::string_view checksum);
// Whether a normalised checksum is the 64 hexadecimal digits of a SHA-256.
bool wellFormedChecksum(std::string_view normalized);

}  // namespace qo::review
