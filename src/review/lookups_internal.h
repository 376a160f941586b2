// The read-only look-ups that agents and the revision inbox use: their
// bodies and the small helpers behind them. Every function taking a
// StoreCore runs on the operation loop, from a job body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "review/store_internal.h"

namespace qo::review {

// Lines of a text as tickets and agent views count them: 0 for "", else the
// line feeds less a final one, plus 1. A lone line feed is one line (unlike
// lineCountOf, which counts it as none).
int64_t countLines(std::string_view text);

// The label of version no among versions: "—" for no <= 0, "v<no>" when no
// version has that number, "<formal>.0" for a released one (its own number
// standing in for a formal number of 0), "<formal>.<revision>" otherwise.
std::string baseLabelOf(const std::vector<model::Version>& versions, int64_t no);

// The last element of a document id; both "/" and "\" separate elements.
std::string docNameOf(std::string_view docID);

// Copies of the entry's proposals, each with its own block list, by id.
std::vector<model::Proposal> proposalsOf(const Entry& e);

// The inbox rows of the document's author-driven revisions that still have
// undecided blocks, in the document's proposal order.
std::vector<RevisionSummary> summariesOf(const model::Doc& doc);

// The open batches of one document (trimmed id, loaded when needed) or, for
// a blank id, of all documents: cached documents from the cache, the others
// from the repository's batch listing; newest first, then by id.
Result<std::vector<model::Batch>> openBatches(StoreCore& s, const std::string& docID);

// The agent's view of the text on disk (version 0) or of a past version.
// The arguments are checked by the caller.
Result<SourceInfo> source(StoreCore& s, const std::string& docID, int64_t version);

}  // namespace qo::review
