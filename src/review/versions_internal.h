// Versions inside the review store: the one place where a version record is
// made, and the reading of a version's text. Every function here runs on the
// operation loop, from a job body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.h"
#include "review/store_internal.h"

namespace qo::review {

// Whether a version state counts as released; a loaded version with no state
// is a released one.
bool isReleasedState(std::string_view state);

// The current formal number of a document: the highest Formal (or No where
// Formal is 0) among its released versions; 0 when it has none.
int64_t currentFormal(const Entry& e);

// Makes, files and writes at once the next version of the document, with
// content as its text (kept as a pending text until the repository holds it).
//
// Of the template only these fields are read: State (trimmed; "released" when
// empty), Formal and Revision (a released version takes Formal when above 0,
// else currentFormal + 1, and revision 0; any other state keeps both as
// given), AuthorKind ("human" when empty), BaseVersion, AcceptedBy,
// ReleasedAt, ReleasedBy, Summary (trimmed), Agent, AgentID and
// AppliedChanges.
//
// A released version needs every opinion of the document resolved
// (ErrUnresolved otherwise) and supersedes the draft and in-review versions
// of the current formal number. When the save fails, every change is undone
// and the save error returned, so the next commit gets the same number.
Result<model::Version> commitVersion(StoreCore& s, const std::string& docID,
                                     const std::string& content, const std::string& author,
                                     const std::string& authorName, const std::string& note,
                                     const model::Version& tmpl);

// The text of version no: the cached document's pending text when it has one
// (the document is never loaded for this), else the repository's stored text
// (ErrNotFound when there is none).
Result<std::string> versionContent(StoreCore& s, const std::string& docID, int64_t no);

}  // namespace qo::review
